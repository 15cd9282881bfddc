"""Rule-input preparation from a VCF whose data line has another number of
sample columns than the header: the call fails naming the file and the line,
and the earlier rule-input file and its sidecars stay as they were."""
import os

import pytest

import kelpra

HEAD = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ts1\ts2\ts3\ts4\ts5\n"


def data_line(pos, calls):
    return "\t".join(["1", str(pos), ".", "A", "G", ".", ".", ".", "GT"] + calls) + "\n"


GOOD = data_line(5, ["0/1", "1/1", "0/0", "0/1", "0/0"])


# 8 columns pack into as many bytes as 5 would; 4 columns leave a sample out.
@pytest.mark.parametrize("calls", [["1/1"] * 8, ["0/1", "1/1", "0/0", "0/1"]], ids=["8 columns", "4 columns"])
@pytest.mark.parametrize("mode", ["bin", "mbin"])
def test_bad_line_fails_and_keeps_the_earlier_output(tmp_path, calls, mode):
    vcf = tmp_path / "v.vcf"
    out = str(tmp_path / "v.bin")
    vcf.write_text(HEAD + GOOD)
    kelpra.bramblet_prepare_input_bin(str(vcf), out, mode=mode)
    before = {p: open(p, "rb").read() for p in (out, out + ".id", out + ".site")}
    vcf.write_text(HEAD + GOOD + GOOD.replace("\t5\t", "\t6\t") + data_line(7, calls) + GOOD)
    want = rf"^{vcf}:5: line has {len(calls)} sample columns, the header has 5$"
    with pytest.raises(RuntimeError, match=want):
        kelpra.bramblet_prepare_input_bin(str(vcf), out, mode=mode)
    assert {p: open(p, "rb").read() for p in before} == before
    assert sorted(os.listdir(tmp_path)) == ["v.bin", "v.bin.id", "v.bin.site", "v.vcf"]
