"""A plain Python model of the simulators, written from their description:
per-SNP frequencies from the stream generator, one generator per SNP keyed
from the seed and the stream position, founders, pedigree pairs and children,
Box-Muller effects and the single-precision trait sums. Slow; for small
streams only. Random words come from tests/math/rng_reference.py."""
import numpy as np

from tests.math.rng_reference import RefRng

M64 = 0xFFFFFFFFFFFFFFFF
f32 = np.float32


def snp_seed(base, t):
    s = base ^ ((0x9E3779B97F4A7C15 * t) & M64)
    s ^= s >> 30
    s = (s * 0xBF58476D1CE4E5B9) & M64
    s ^= s >> 27
    s = (s * 0x94D049BB133111EB) & M64
    s ^= s >> 31
    return s


class GenotypeModel:
    """The stream of SimChunkGenerator for valid arguments."""

    def __init__(self, nsnp, nidv, maf_low=0.02, maf_high=0.45, seed=1, homo=False, sire_idx=(), dam_idx=(),
                 child_groups=(), unrelated_idx=()):
        self.nsnp, self.nidv, self.homo = nsnp, nidv, homo
        self.lo, self.hi = f32(maf_low), f32(maf_high)
        self.rng = RefRng(seed)
        self.base = (seed ^ 0xA5A55A5AD3C1BA7E) & M64
        self.sires, self.dams = list(sire_idx), list(dam_idx)
        self.groups = [list(g) for g in child_groups]
        h = len(self.sires) * (len(self.groups) + 2) if self.sires else 0
        self.unrelated = list(unrelated_idx) if unrelated_idx else list(range(h, nidv))

    def frequency(self):
        u = f32(self.rng.f32())
        return f32(f32(u * f32(self.hi - self.lo)) + self.lo)

    def row(self, t, p):
        rng = RefRng(snp_seed(self.base, t))
        one_minus = f32(f32(1.0) - p)
        q0 = f32(one_minus * one_minus)
        q1 = f32(f32(f32(p + p) * one_minus) + q0)

        def founder():
            u = f32(rng.f32())
            if self.homo:
                return 2 if u < p else 0
            return 0 if u < q0 else (1 if u < q1 else 2)

        row = np.zeros(self.nidv, dtype=np.int8)
        for i in range(len(self.sires)):
            s = founder()
            d = founder()
            row[self.sires[i]] = s
            row[self.dams[i]] = d
            for group in self.groups:
                if self.homo:
                    child = s if rng.f32() < 0.5 else d
                else:
                    u1, u2 = rng.f32(), rng.f32()
                    child = int(s > 2 * u1) + int(d > 2 * u2)
                row[group[i]] = child
        for i in self.unrelated:
            row[i] = founder()
        return row

    def stream(self):
        """(frequencies, genotype matrix) of the whole stream."""
        ps = [self.frequency() for _ in range(self.nsnp)]
        return np.array(ps, dtype=np.float32), np.array([self.row(t, p) for t, p in enumerate(ps)], dtype=np.int8)


def normal_effects(rng, m, sd):
    """draw_normal_effects: pairs, the last of an odd count a pair's first half."""
    sd = f32(sd)
    out = np.zeros(m, dtype=np.float32)
    if not sd > 0 or m == 0:
        return out
    j = 0
    while j + 2 <= m:
        out[j], out[j + 1] = rng.normal_pair_f32(sd)
        j += 2
    if j < m:
        out[j] = rng.normal_pair_f32(sd)[0]
    return out


def accumulate(y, g, beta):
    """y + per-sample single-precision sums over the SNPs in order (new array)."""
    g = np.asarray(g)
    s = np.zeros(g.shape[1], dtype=np.float32)
    for j in range(g.shape[0]):
        s = s + g[j].astype(np.float32) * np.float32(beta[j])
    return (s + np.asarray(y, dtype=np.float32)).astype(np.float32)
