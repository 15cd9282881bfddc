"""Example session: what the module offers, and a first look at its values.

Run it with `bash scripts/example` (installs what is missing, builds, installs).
"""
import inspect

import kelpra


def main():
    classes = [n for n in kelpra.__all__ if isinstance(getattr(kelpra, n), type)]
    functions = [n for n in kelpra.__all__ if n not in classes]
    print(f"kelpra offers {len(classes)} classes and {len(functions)} functions")
    for name in classes:
        print(f"  class {name}{inspect.signature(getattr(kelpra, name))}")
    for name in functions:
        print(f"  {name}{inspect.signature(getattr(kelpra, name))}")

    site = kelpra.SiteInfo("1", 12345, "A", "G")
    print(f"a site: chrom={site.chrom} pos={site.pos} ref={site.ref_allele} alt={site.alt_allele}")


if __name__ == "__main__":
    main()
