"""One dosage matrix written in every input form the conversion reads."""
import numpy as np

from tests.io.formats.helpers import hmp_text, write_vcf
from tests.io.plinkfix import write_bim, write_fileset

CODE_OF_DOSAGE = {0: 0, 1: 2, 2: 3, -9: 1}


def codes_of(dos):
    dos = np.asarray(dos)
    codes = np.ones(dos.shape, dtype=np.uint8)
    for d, c in CODE_OF_DOSAGE.items():
        codes[dos == d] = c
    return codes


def write_npy_input(stem, dos, sites, ids):
    """stem.npy with stem.id and stem.bim beside it."""
    stem = str(stem)
    np.save(stem + ".npy", np.asarray(dos, dtype=np.float32))
    with open(stem + ".id", "w") as f:
        f.writelines(f"{i}\n" for i in ids)
    write_bim(stem + ".bim", sites)
    return stem + ".npy"


def write_forms(d, dos, sites, ids):
    """{form: input path} for the same genotypes."""
    d.mkdir(exist_ok=True)
    paths = {"plink": write_fileset(d / "g", codes_of(dos), sites=sites, sample_ids=ids)}
    paths["vcf"] = write_vcf(d / "g.vcf", dos, sites, ids)
    paths["vcf.gz"] = write_vcf(d / "g.vcf.gz", dos, sites, ids, compress=True)
    (d / "g.hmp").write_text(hmp_text(dos, sites, ids))
    paths["hmp"] = str(d / "g.hmp")
    paths["npy"] = write_npy_input(d / "m", dos, sites, ids)
    return paths
