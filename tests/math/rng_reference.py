"""An independent pure-Python model of the module's random numbers, used as the
oracle of the known-answer tests: the ChaCha block function (any round count),
the PCG32 expansion of a 64-bit seed into the 32-byte key, the 32- and 64-bit
outputs and the uniform and normal draws, and the single-precision
Box-Muller pair (float32 arithmetic through NumPy scalars; the logarithm, sine
and cosine are the C library's logf, sinf and cosf called through ctypes)."""

import ctypes
import ctypes.util
import math
import struct

import numpy as np

M32 = 0xFFFFFFFF
M64 = 0xFFFFFFFFFFFFFFFF


def _rotl(v, c):
    return ((v << c) | (v >> (32 - c))) & M32


def _quarter(x, a, b, c, d):
    x[a] = (x[a] + x[b]) & M32
    x[d] = _rotl(x[d] ^ x[a], 16)
    x[c] = (x[c] + x[d]) & M32
    x[b] = _rotl(x[b] ^ x[c], 12)
    x[a] = (x[a] + x[b]) & M32
    x[d] = _rotl(x[d] ^ x[a], 8)
    x[c] = (x[c] + x[d]) & M32
    x[b] = _rotl(x[b] ^ x[c], 7)


def chacha_block(key_words, w12, w13, w14, w15, rounds):
    """16 output words for the given key (8 words) and words 12 to 15."""
    state = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574, *key_words, w12, w13, w14, w15]
    x = list(state)
    for _ in range(rounds // 2):
        _quarter(x, 0, 4, 8, 12)
        _quarter(x, 1, 5, 9, 13)
        _quarter(x, 2, 6, 10, 14)
        _quarter(x, 3, 7, 11, 15)
        _quarter(x, 0, 5, 10, 15)
        _quarter(x, 1, 6, 11, 12)
        _quarter(x, 2, 7, 8, 13)
        _quarter(x, 3, 4, 9, 14)
    return [(a + b) & M32 for a, b in zip(x, state)]


def pcg32_key_words(seed):
    """Eight 32-bit key words from a 64-bit seed (state advanced first)."""
    s = seed & M64
    words = []
    for _ in range(8):
        s = (s * 6364136223846793005 + 11634580027462260723) & M64
        xorshifted = (((s >> 18) ^ s) >> 27) & M32
        rot = s >> 59
        words.append(((xorshifted >> rot) | (xorshifted << ((32 - rot) & 31))) & M32)
    return words


class RefRng:
    """ChaCha12 keystream: 64-bit block counter from 0, stream 0."""

    def __init__(self, seed):
        self.key = pcg32_key_words(seed)
        self.counter = 0
        self.buf = []

    def u32(self):
        if not self.buf:
            c = self.counter
            self.buf = chacha_block(self.key, c & M32, c >> 32, 0, 0, 12)
            self.counter += 1
        return self.buf.pop(0)

    def u64(self):
        lo = self.u32()
        hi = self.u32()
        return lo | (hi << 32)

    def f32(self):
        return float((self.u32() >> 8)) * 2.0**-24

    def f64(self):
        return float(self.u64() >> 11) * 2.0**-53

    def open01(self):
        w = self.u64()
        one_two = struct.unpack("<d", struct.pack("<Q", (w >> 12) | 0x3FF0000000000000))[0]
        return one_two - (1.0 - 2.0**-53)

    def normal_pair_f32(self, sd):
        f32 = np.float32
        u1 = f32(self.f32())
        u2 = f32(self.f32())
        c = min(max(u1, f32(2.0**-126)), f32(1.0 - 2.0**-23))
        r = f32(np.sqrt(f32(libm_f32("logf", c) * f32(-2.0)))) * f32(sd)
        theta = u2 * f32(6.2831855)
        return f32(r * libm_f32("cosf", theta)), f32(r * libm_f32("sinf", theta))

    def normal(self):
        x_tab, f_tab = _zig_tables()
        r = _ZIG_R
        while True:
            b = self.u64()
            i = b & 255
            u = struct.unpack("<d", struct.pack("<Q", (b >> 12) | 0x4000000000000000))[0] - 3.0
            x = u * x_tab[i]
            if abs(x) < x_tab[i + 1]:
                return x
            if i == 0:
                while True:
                    e1 = self.open01()
                    e2 = self.open01()
                    a = math.log(e1) / r
                    y = math.log(e2)
                    if -2.0 * y >= a * a:
                        break
                return r - a if u >= 0.0 else a - r
            uw = float(self.u64() >> 11) * 2.0**-53
            if f_tab[i + 1] + (f_tab[i] - f_tab[i + 1]) * uw < _zig_f(x):
                return x


_ZIG_R = 3.654152885361009
_ZIG_V = 0.00492867323399
_TABLES = None


def _zig_f(x):
    return math.exp(-x * x / 2.0)


def _zig_tables():
    global _TABLES
    if _TABLES is None:
        x = [0.0] * 257
        x[0] = _ZIG_V / _zig_f(_ZIG_R)
        x[1] = _ZIG_R
        for i in range(1, 255):
            x[i + 1] = math.sqrt(-2.0 * math.log(_ZIG_V / x[i] + _zig_f(x[i])))
        x[256] = 0.0
        f = [_zig_f(v) for v in x[:256]] + [1.0]
        _TABLES = (x, f)
    return _TABLES


_LIBM = None


def libm_f32(name, x):
    """The C library's single-precision function `name` at float32 x."""
    global _LIBM
    if _LIBM is None:
        _LIBM = ctypes.CDLL(ctypes.util.find_library("m"))
        for fn in ("logf", "sinf", "cosf"):
            getattr(_LIBM, fn).restype = ctypes.c_float
            getattr(_LIBM, fn).argtypes = [ctypes.c_float]
    return np.float32(getattr(_LIBM, name)(float(x)))
