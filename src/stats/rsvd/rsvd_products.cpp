// A*Omega, A^T*Omega and the power step over uint8 codes held in memory.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/cpu.hpp"
#include "stats/rsvd/rsvd.hpp"
#include "stats/rsvd/rsvd_kernels.hpp"
#include "stats/rsvd/rsvd_lanes.hpp"

namespace kp::rsvd {
namespace {

// Level 1 when the CPU reports AVX2, else 0. Every dispatch below takes the avx2 form of a kernel
// when g_level.get() >= 1. The family is registered under the name "rsvd_lanes", and the streaming
// passes look it up by that name.
int probe_level(const cpu::Features& f) { return f.avx2 ? 1 : 0; }
cpu::FamilyLevel g_level("rsvd_lanes", &probe_level, 1);

// Two overloads, so that signed shape values and unsigned counts both format without a sign
// conversion.
std::string num(int64_t v) { return std::to_string(v); }
std::string num(uint64_t v) { return std::to_string(v); }

// The codes and centring of one call: g read through its strides.
struct CodeRows {
  // One byte per (SNP, sample). Codes 0, 1 and 2 enter the products as values, and code 3 is a
  // missing call that every kernel here skips or reads as 0.
  const uint8_t* g;
  // The strides are signed and are multiplied in int64_t by row() and the decoders, so a negative
  // stride from a reversed view still addresses the right bytes.
  int64_t rs, cs;  // element strides of rows (SNPs) and columns (samples)
  uint64_t m, n;
  // The per-SNP frequency, read through stride fs. Its length is not checked here; callers run
  // check_f_len.
  const float* f;
  int64_t fs;
  // The centring term 2*f of SNP j. For example, f = 0.25 gives 0.5, so code 2 becomes 1.5 and
  // code 0 becomes -0.5.
  float two_f(uint64_t j) const {
    const float fj = f[static_cast<int64_t>(j) * fs];
    return fj + fj;
  }
  const uint8_t* row(uint64_t j) const { return g + static_cast<int64_t>(j) * rs; }
};

// Shape[0] of g gives the SNP count m and shape[1] the sample count n, so A is m x n.
CodeRows code_rows(const ArrayRef<uint8_t, 2>& g, const ArrayRef<float, 1>& f) {
  return {g.data, g.strides[0], g.strides[1], static_cast<uint64_t>(g.shape[0]), static_cast<uint64_t>(g.shape[1]),
          f.data, f.strides[0]};
}

// Every entry of an omega of `rows` rows (row stride ors, unit column stride).
bool omega_finite(const float* om, int64_t ors, uint64_t rows, uint64_t l) {
  // The result is combined with &= instead of returning early, so every row is scanned. With rows
  // == 0 the result is true.
  bool ok = true;
  for (uint64_t r = 0; r < rows; ++r) ok &= lanes::all_finite(om + static_cast<int64_t>(r) * ors, l);
  return ok;
}

// ---------------------------------------------------------------- register-blocked forms (finite Omega)

constexpr uint64_t kAheadRows = 16;  // rows of A*Omega fetched ahead
// A row of A*Omega is decoded in segments of at most this many samples, and a_omega_rows sizes buf
// as 4 * min(n, kRowSeg) for it.
constexpr uint64_t kRowSeg = 256;    // samples decoded at a time per row of A*Omega
// The sample width of one accumulator pass. The per-call decode buffer is 4 * kAccSpan floats: one
// span for each of the up to four SNP rows of a group.
constexpr uint64_t kAccSpan = 256;   // samples per accumulator pass of A^T*Omega

// Centred values of SNP j for samples [i0, i0 + cnt) into x, a missing call
// (code 3) as 0.
[[gnu::always_inline]] inline void decode_codes(const CodeRows& a, uint64_t j, uint64_t i0, uint64_t cnt, float* x) {
  // The lane forms multiply a missing call as +0 into every column. This matches skipping it only
  // while Omega is finite, because 0 * inf is NaN, and that is why these forms run only after
  // omega_finite.
  const float tf = a.two_f(j);
  const uint8_t* gr = a.row(j) + static_cast<int64_t>(i0) * a.cs;
  // The vector path needs unit sample stride, because it reads eight adjacent code bytes with a
  // single 8-byte memcpy. memcpy also carries no alignment requirement.
  if (a.cs == 1) {
    // Eight codes at a time: each lane takes its byte of the two 32-bit
    // words, is converted and centred, and the lanes of code 3 are cleared
    // to +0 (the same bits as the scalar form below).
    typedef int32_t v8i __attribute__((vector_size(32)));
    typedef uint32_t v8u __attribute__((vector_size(32)));
    const v8u shifts = {0, 8, 16, 24, 0, 8, 16, 24};
    // The loop test cnt - d >= 8 cannot wrap, because d never passes cnt. For example, cnt = 20
    // gives two vector steps (d = 0, 8) and four scalar tail codes.
    uint64_t d = 0;
    for (; cnt - d >= 8; d += 8) {
      uint64_t q;
      std::memcpy(&q, gr + d, sizeof q);
      const v8u w = {static_cast<uint32_t>(q), static_cast<uint32_t>(q >> 32)};
      // Lanes 0-3 take the low 32-bit word and lanes 4-7 the high one, and the shifts 0, 8, 16 and
      // 24 pick out each lane's byte. So lane k holds byte k of q, the k-th code.
      const v8i c = reinterpret_cast<v8i>((__builtin_shuffle(w, v8u{0, 0, 0, 0, 1, 1, 1, 1}) >> shifts) & 0xffu);
      const lanes::v8 v = __builtin_convertvector(c, lanes::v8) - tf;
      // (c == 3) is all-ones in the missing lanes, so ANDing with its complement clears those
      // lanes of c - 2f to the bit pattern of +0.
      lanes::store8(x + d, reinterpret_cast<lanes::v8>(reinterpret_cast<v8i>(v) & ~(c == 3)));
    }
    // The scalar tail handles the cnt % 8 codes left over and uses the same rule, so every element
    // gets identical bits whichever path decoded it.
    for (; d < cnt; ++d) x[d] = gr[d] == 3 ? 0.0f : static_cast<float>(gr[d]) - tf;
    return;
  }
  // For a non-unit stride, each code is read at d * cs from the segment start.
  for (uint64_t d = 0; d < cnt; ++d) {
    const uint8_t c = gr[static_cast<int64_t>(d) * a.cs];
    x[d] = c == 3 ? 0.0f : static_cast<float>(c) - tf;
  }
}

// Rows [j0, j1) of Y = A * Omega into y (rows of lp entries); om N x lp.
[[gnu::always_inline]] inline void a_lanes_impl(const CodeRows& a, uint64_t j0, uint64_t j1, const float* om,
                                                uint64_t lp, float* y, float* buf) {
  // rows_times calls this with a row j, a segment start t0 and a count. Only the first segment of
  // a row triggers the prefetch. The prefetch covers the row kAheadRows later in 64-byte steps,
  // and only when that row is still inside [j0, j1) and the stride is unit.
  auto decode_row = [&](uint64_t j, uint64_t t0, uint64_t cnt, float* x) {
    // Fetch a later row whole when a row starts.
    if (t0 == 0 && a.cs == 1 && j + kAheadRows < j1)
      for (uint64_t o = 0; o < a.n; o += 64) __builtin_prefetch(a.row(j + kAheadRows) + o);
    decode_codes(a, j, t0, cnt, x);
  };
  lanes::rows_times(a.n, std::min(a.n, kRowSeg), j0, j1, decode_row, om, lp, y, buf);
}
// The same inlined body is compiled twice; the target attribute on the second copy lets it use
// AVX2 instructions.
void a_lanes_portable(const CodeRows& a, uint64_t j0, uint64_t j1, const float* om, uint64_t lp, float* y,
                      float* buf) {
  a_lanes_impl(a, j0, j1, om, lp, y, buf);
}
__attribute__((target("avx2"))) void a_lanes_avx2(const CodeRows& a, uint64_t j0, uint64_t j1, const float* om,
                                                  uint64_t lp, float* y, float* buf) {
  a_lanes_impl(a, j0, j1, om, lp, y, buf);
}

// Rows [j0, j1) of A^T * Omega for samples [s0, s0 + w) added into acc (w
// rows of lp entries); om M x lp. Each accumulator row takes the SNP rows in
// ascending order.
[[gnu::always_inline]] inline void at_lanes_impl(const CodeRows& a, uint64_t j0, uint64_t j1, uint64_t s0,
                                                 uint64_t w, const float* om, uint64_t lp, float* acc, float* buf) {
  // The samples are walked in spans of kAccSpan. For example, w = 600 gives spans of 256, 256 and
  // 88, and as advances by d0 * lp because each accumulator row is lp floats wide.
  for (uint64_t d0 = 0; d0 < w; d0 += kAccSpan) {
    const uint64_t dc = std::min(kAccSpan, w - d0);
    float* as = acc + d0 * lp;
    uint64_t j = j0;
    // SNP rows go four at a time into acc_group<4>, each with its Omega row. The 0-3 rows left
    // over go through acc_group<1>, still in ascending order, so each accumulator row sums SNPs
    // j0, j0+1, and so on.
    for (; j1 - j >= 4; j += 4) {
      // The rows are kilobytes apart: fetch the codes of the group after
      // next while this one runs.
      if (a.cs == 1 && j1 - j >= 12)
        for (uint64_t i = 8; i < 12; ++i)
          for (uint64_t o = 0; o < dc; o += 64) __builtin_prefetch(a.row(j + i) + s0 + d0 + o);
      const float* mrow[4] = {om + j * lp, om + (j + 1) * lp, om + (j + 2) * lp, om + (j + 3) * lp};
      // The lambda captures j by reference, so the decode always uses the group currently being
      // processed.
      auto dec = [&](int i, float* x) { decode_codes(a, j + i, s0 + d0, dc, x); };
      lanes::acc_group<4>(dc, dec, mrow, lp, as, buf, kAccSpan);
    }
    for (; j < j1; ++j) {
      const float* mrow[1] = {om + j * lp};
      auto dec = [&](int, float* x) { decode_codes(a, j, s0 + d0, dc, x); };
      lanes::acc_group<1>(dc, dec, mrow, lp, as, buf, kAccSpan);
    }
  }
}
void at_lanes_portable(const CodeRows& a, uint64_t j0, uint64_t j1, uint64_t s0, uint64_t w, const float* om,
                       uint64_t lp, float* acc, float* buf) {
  at_lanes_impl(a, j0, j1, s0, w, om, lp, acc, buf);
}
__attribute__((target("avx2"))) void at_lanes_avx2(const CodeRows& a, uint64_t j0, uint64_t j1, uint64_t s0,
                                                   uint64_t w, const float* om, uint64_t lp, float* acc, float* buf) {
  at_lanes_impl(a, j0, j1, s0, w, om, lp, acc, buf);
}
using AtLanesFn = decltype(&at_lanes_portable);
// The A^T forms are picked through this helper because two callers share it; the A forms are
// picked inline.
AtLanesFn at_lanes_fn() { return g_level.get() >= 1 ? &at_lanes_avx2 : &at_lanes_portable; }

// ---------------------------------------------------------------- row rule: Y = A * Omega

[[gnu::always_inline]] inline void a_omega_row_impl(const CodeRows& a, uint64_t j, const float* om, int64_t ors,
                                                    uint64_t l, float* y) {
  // This is the path for Omega with non-finite entries or with no samples. value() returns false
  // on code 3, so kern::row_rule never sees a missing call, and y is the single output row of SNP
  // j.
  const uint8_t* gr = a.row(j);
  const int64_t cs = a.cs;
  const float tf = a.two_f(j);
  auto value = [&](uint64_t i, float& x) {
    const uint8_t c = gr[static_cast<int64_t>(i) * cs];
    if (c == 3) return false;
    x = static_cast<float>(c) - tf;
    return true;
  };
  kern::row_rule(a.n, om, ors, l, value, y);
}
void a_omega_row_portable(const CodeRows& a, uint64_t j, const float* om, int64_t ors, uint64_t l, float* y) {
  a_omega_row_impl(a, j, om, ors, l, y);
}
__attribute__((target("avx2"))) void a_omega_row_avx2(const CodeRows& a, uint64_t j, const float* om, int64_t ors,
                                                      uint64_t l, float* y) {
  a_omega_row_impl(a, j, om, ors, l, y);
}

// Omega rows of unit column stride (om[i * ors + c]); y row-major M x l.
void a_omega_rows(const CodeRows& a, const float* om, int64_t ors, uint64_t l, float* y) {
  // This returns with y untouched. multiply_a_omega hands in an already zeroed array, and in the
  // in-place calls an m or l of zero leaves y with no elements.
  if (a.m == 0 || l == 0) return;
  // The register-blocked path needs n > 0 and a finite Omega; otherwise the row rule below runs.
  if (a.n > 0 && omega_finite(om, ors, a.n, l)) {
    // op is Omega with rows padded to lp columns. When lp differs from l, results go to a zeroed m
    // x lp scratch (ystore), and its first l columns of each row are copied back into y
    // afterwards.
    const uint64_t lp = lanes::padded_cols(l);
    std::vector<float> ostore, ystore;
    const float* op = lanes::padded_rows(om, a.n, l, lp, ostore, ors);
    if (lp != l) ystore.assign(a.m * lp, 0.0f);
    float* yp = lp == l ? y : ystore.data();
    auto* fn = g_level.get() >= 1 ? &a_lanes_avx2 : &a_lanes_portable;
    // The work is cut into groups of four SNP rows with a grain of two groups, and each range
    // handles rows [4*begin, min(m, 4*end)). For example, m = 10 gives 3 groups, and the last
    // range stops at row 10, not 12.
    const uint64_t groups = (a.m + 3) / 4;
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, groups, 2), [&](const tbb::blocked_range<uint64_t>& gr) {
      // Each range gets its own decode buffer of four rows by min(n, kRowSeg), so ranges running
      // on different threads never share scratch memory.
      std::vector<float> buf(4 * std::min(a.n, kRowSeg));
      fn(a, 4 * gr.begin(), std::min(a.m, 4 * gr.end()), op, lp, yp, buf.data());
    });
    if (lp != l)
      for (uint64_t j = 0; j < a.m; ++j) std::memcpy(y + j * l, yp + j * lp, l * sizeof(float));
    return;
  }
  auto* row_fn = g_level.get() >= 1 ? &a_omega_row_avx2 : &a_omega_row_portable;
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, a.m), [&](const tbb::blocked_range<uint64_t>& r) {
    for (uint64_t j = r.begin(); j != r.end(); ++j) row_fn(a, j, om, ors, l, y + j * l);
  });
}

// ---------------------------------------------------------------- sample rule: Z = A^T * Omega (new array)

constexpr uint64_t kSampleBlock = 64;

// Samples [i0, i1): Z[i, :] = sum over SNPs j ascending of Omega[j, :] * d.
[[gnu::always_inline]] inline void at_omega_samples_impl(const CodeRows& a, uint64_t i0, uint64_t i1,
                                                         const float* om, int64_t ors, uint64_t l, float* z) {
  // The caller owns samples [i0, i1), so threads write disjoint rows of z. The SNP loop is
  // outermost, so each z row sums SNPs in ascending order regardless of the split. z must be
  // zeroed beforehand, because axpy adds into it.
  for (uint64_t j = 0; j < a.m; ++j) {
    const uint8_t* gr = a.row(j);
    const float tf = a.two_f(j);
    const float* o = om + static_cast<int64_t>(j) * ors;
    for (uint64_t i = i0; i < i1; ++i) {
      const uint8_t c = gr[static_cast<int64_t>(i) * a.cs];
      if (c == 3) continue;
      kern::axpy(z + i * l, o, static_cast<float>(c) - tf, l);
    }
  }
}
void at_omega_samples_portable(const CodeRows& a, uint64_t i0, uint64_t i1, const float* om, int64_t ors,
                               uint64_t l, float* z) {
  at_omega_samples_impl(a, i0, i1, om, ors, l, z);
}
__attribute__((target("avx2"))) void at_omega_samples_avx2(const CodeRows& a, uint64_t i0, uint64_t i1,
                                                           const float* om, int64_t ors, uint64_t l, float* z) {
  at_omega_samples_impl(a, i0, i1, om, ors, l, z);
}

// ---------------------------------------------------------------- tiled rule: Z = A^T * Omega into a block

// Rows [j0, j1) into acc (w x l) for the samples [s0, s0 + w).
[[gnu::always_inline]] inline void at_tile_rows_impl(const CodeRows& a, uint64_t j0, uint64_t j1, uint64_t s0,
                                                     uint64_t w, const float* om, uint64_t l, float* acc) {
  // acc row i is sample s0 + i, and gr is already offset to s0. Rows are added in ascending j
  // within [j0, j1).
  for (uint64_t j = j0; j < j1; ++j) {
    const uint8_t* gr = a.row(j) + static_cast<int64_t>(s0) * a.cs;
    const float tf = a.two_f(j);
    const float* o = om + j * l;
    for (uint64_t i = 0; i < w; ++i) {
      const uint8_t c = gr[static_cast<int64_t>(i) * a.cs];
      if (c == 3) continue;
      kern::axpy(acc + i * l, o, static_cast<float>(c) - tf, l);
    }
  }
}
void at_tile_rows_portable(const CodeRows& a, uint64_t j0, uint64_t j1, uint64_t s0, uint64_t w, const float* om,
                           uint64_t l, float* acc) {
  at_tile_rows_impl(a, j0, j1, s0, w, om, l, acc);
}
__attribute__((target("avx2"))) void at_tile_rows_avx2(const CodeRows& a, uint64_t j0, uint64_t j1, uint64_t s0,
                                                       uint64_t w, const float* om, uint64_t l, float* acc) {
  at_tile_rows_impl(a, j0, j1, s0, w, om, l, acc);
}

// One piece's accumulator of the fold (allocated when the piece first runs).
struct TileFold {
  // A reference to the caller's CodeRows; the fold must not outlive that object.
  const CodeRows& a;
  uint64_t s0, w, l;
  const float* om;
  void (*rows_fn)(const CodeRows&, uint64_t, uint64_t, uint64_t, uint64_t, const float*, uint64_t, float*);
  std::vector<float> acc;

  TileFold(const CodeRows& a_, uint64_t s0_, uint64_t w_, uint64_t l_, const float* om_, decltype(rows_fn) fn)
      : a(a_), s0(s0_), w(w_), l(l_), om(om_), rows_fn(fn) {}
  // The split constructor copies everything except acc, which stays empty. A piece allocates its w
  // x l buffer only when it first runs (in operator()), so pieces that never run cost no memory.
  TileFold(TileFold& o, tbb::split) : a(o.a), s0(o.s0), w(o.w), l(o.l), om(o.om), rows_fn(o.rows_fn) {}
  void operator()(const tbb::blocked_range<uint64_t>& r) {
    if (acc.empty()) acc.assign(w * l, 0.0f);
    rows_fn(a, r.begin(), r.end(), s0, w, om, l, acc.data());
  }
  // If right is empty, nothing is added. If this piece is empty, it takes right's buffer by swap
  // without copying. Otherwise the two are added element by element, so the rounding depends on
  // how the range was split.
  void join(TileFold& right) {
    if (right.acc.empty()) return;
    if (acc.empty()) {
      acc.swap(right.acc);
      return;
    }
    for (size_t e = 0; e < acc.size(); ++e) acc[e] = acc[e] + right.acc[e];
  }
};

// out (N x l) = A^T * om (M x l, row-major), the samples in tiles of `tile`.
void at_omega_tiled(const CodeRows& a, const float* om, uint64_t l, float* out, uint64_t tile) {
  // With n == 0 or l == 0, out holds no elements.
  if (a.n == 0 || l == 0) return;
  // out is zeroed before the m == 0 test, so A^T with no SNPs gives all zeros.
  std::fill(out, out + a.n * l, 0.0f);
  if (a.m == 0) return;
  // The tile width is clamped to [1, n]. For example, tile 1024 with n = 300 gives a single tile
  // of 300, and tile 0 gives tiles of one sample.
  uint64_t t = tile == 0 ? 1 : tile;
  if (t > a.n) t = a.n;
  // Here Omega is contiguous M x l, so its row stride is l.
  if (omega_finite(om, static_cast<int64_t>(l), a.m, l)) {
    const uint64_t lp = lanes::padded_cols(l);
    std::vector<float> ostore;
    const float* op = lanes::padded_rows(om, a.m, l, lp, ostore, static_cast<int64_t>(l));
    AtLanesFn fn = at_lanes_fn();
    // The sum buffer of t x lp floats is reused for every tile. After each fold, the first l
    // columns of each of its w rows are copied to out.
    std::vector<float> sum(t * lp);
    for (uint64_t s0 = 0; s0 < a.n; s0 += t) {
      const uint64_t w = std::min(t, a.n - s0);
      lanes::fixed_fold(
          a.m, w * lp,
          [&](uint64_t j0, uint64_t j1, float* acc) {
            // Each call of the fold body allocates its own decode buffer, so concurrent pieces
            // never share one.
            std::vector<float> buf(4 * kAccSpan);
            fn(a, j0, j1, s0, w, op, lp, acc, buf.data());
          },
          sum.data());
      for (uint64_t d = 0; d < w; ++d) std::memcpy(out + (s0 + d) * l, sum.data() + d * lp, l * sizeof(float));
    }
    return;
  }
  // This is the non-finite path: a TileFold reduction per tile of samples, with no padding.
  auto* fn = g_level.get() >= 1 ? &at_tile_rows_avx2 : &at_tile_rows_portable;
  for (uint64_t s0 = 0; s0 < a.n; s0 += t) {
    const uint64_t w = std::min(t, a.n - s0);
    TileFold fold(a, s0, w, l, om, fn);
    tbb::parallel_reduce(tbb::blocked_range<uint64_t>(0, a.m), fold);
    // When no piece allocated a buffer, the tile's rows of out keep the zeros written at 315.
    if (!fold.acc.empty()) std::memcpy(out + s0 * l, fold.acc.data(), w * l * sizeof(float));
  }
}

// f must have exactly one entry per SNP row of g.
void check_f_len(const CodeRows& a, const ArrayRef<float, 1>& f) {
  if (static_cast<uint64_t>(f.shape[0]) != a.m)
    fail(ErrKind::Runtime, "shape mismatch: f length=" + num(f.shape[0]) + " expected " + num(a.m));
}
void check_f_unit(const ArrayRef<float, 1>& f) {
  // The unit stride is demanded only from length 2 upward, because a single entry's stride is
  // never used.
  if (f.shape[0] >= 2 && f.strides[0] != 1) fail(ErrKind::Runtime, "f not contiguous");
}
void check_len(const char* what, size_t have, uint64_t want) {
  if (have != want)
    fail(ErrKind::Runtime, std::string("shape mismatch: ") + what + " length=" + num(uint64_t(have)) + " expected " +
                               num(want));
}

// Omega with unit column stride: its own data, else one C-ordered copy.
struct OmegaRows {
  const float* data;
  int64_t rs;
  std::vector<float> copy;
};
OmegaRows omega_rows(const ArrayRef<float, 2>& om) {
  // Omega is used in place when its columns are adjacent (or it has at most one column), keeping
  // its own row stride. Otherwise it is copied to C order, where the row stride equals the column
  // count.
  if (om.strides[1] == 1 || om.shape[1] <= 1) return {om.data, om.strides[0], {}};
  OmegaRows r{nullptr, om.shape[1], om.to_vector()};
  // data is set after the struct is built, so it points into copy's heap buffer. Moving a
  // std::vector keeps that buffer, so the pointer stays valid when r is returned.
  r.data = r.copy.data();
  return r;
}

// The A^T result must hold n x l floats.
void power_at_check_sizes(uint64_t l, uint64_t n, size_t out_len) { check_len("out", out_len, n * l); }

}  // namespace

// Omega must be n x l, with one row per sample column of G. The output is a freshly zeroed m x l
// array.
OwnedArray<float> multiply_a_omega(const AOmegaIn& in) {
  const CodeRows a = code_rows(in.g, in.f);
  const int64_t rows = in.omega.shape[0], l = in.omega.shape[1];
  if (static_cast<uint64_t>(rows) != a.n)
    fail(ErrKind::Runtime, "shape mismatch: G is (" + num(a.m) + "," + num(a.n) + "), omega is (" + num(rows) + "," +
                               num(l) + "), expected omega rows == G cols");
  check_f_len(a, in.f);
  auto out = OwnedArray<float>::zeros({static_cast<int64_t>(a.m), l});
  const OmegaRows om = omega_rows(in.omega);
  a_omega_rows(a, om.data, om.rs, static_cast<uint64_t>(l), out.data());
  return out;
}

// Omega must be m x l, with one row per SNP row of G. The result is n x l.
OwnedArray<float> multiply_at_omega(const AOmegaIn& in) {
  const CodeRows a = code_rows(in.g, in.f);
  const int64_t rows = in.omega.shape[0], l = in.omega.shape[1];
  if (static_cast<uint64_t>(rows) != a.m)
    fail(ErrKind::Runtime, "shape mismatch: G is (" + num(a.m) + "," + num(a.n) + "), omega is (" + num(rows) + "," +
                               num(l) + "), expected omega rows == G rows");
  check_f_len(a, in.f);
  auto out = OwnedArray<float>::zeros({static_cast<int64_t>(a.n), l});
  if (a.n == 0 || l == 0) return out;
  const OmegaRows om = omega_rows(in.omega);
  const uint64_t lu = static_cast<uint64_t>(l);
  // The finite path gives every output element one sequential sum over all m SNPs, so the result
  // does not depend on how the pool splits the blocks.
  if (a.m > 0 && omega_finite(om.data, om.rs, a.m, lu)) {
    // Sample blocks of one sequential sum per element each (all SNP rows in
    // order), enough of them to spread over the pool.
    const uint64_t lp = lanes::padded_cols(lu);
    std::vector<float> ostore;
    const float* op = lanes::padded_rows(om.data, a.m, lu, lp, ostore, om.rs);
    // The block size targets about four blocks per worker, clamped to [16, 256]. For example, n =
    // 100000 with 8 workers gives 3125, clamped to 256; n = 1000 gives 31; n = 100 gives 3, raised
    // to 16. The max with 1u guards a zero worker count.
    const uint64_t want = std::max<uint64_t>(1, a.n / (4 * std::max(1u, Parallel(0).workers())));
    const uint64_t block = std::clamp<uint64_t>(want, 16, kAccSpan);
    const uint64_t nblocks = (a.n + block - 1) / block;
    AtLanesFn fn = at_lanes_fn();
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, nblocks, 1), [&](const tbb::blocked_range<uint64_t>& r) {
      std::vector<float> acc(block * lp), buf(4 * kAccSpan);
      for (uint64_t b = r.begin(); b != r.end(); ++b) {
        const uint64_t i0 = b * block, w = std::min(block, a.n - i0);
        // acc is reused across the blocks of a range and zeroed for each block, because the kernel
        // adds into it.
        std::fill(acc.begin(), acc.end(), 0.0f);
        fn(a, 0, a.m, i0, w, op, lp, acc.data(), buf.data());
        for (uint64_t d = 0; d < w; ++d) std::memcpy(out.data() + (i0 + d) * lu, acc.data() + d * lp, lu * sizeof(float));
      }
    });
    return out;
  }
  // This is the non-finite or m == 0 path: blocks of 64 samples. Each block's rows of out are
  // written only by its own task.
  auto* fn = g_level.get() >= 1 ? &at_omega_samples_avx2 : &at_omega_samples_portable;
  const uint64_t blocks = (a.n + kSampleBlock - 1) / kSampleBlock;
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, blocks), [&](const tbb::blocked_range<uint64_t>& r) {
    for (uint64_t b = r.begin(); b != r.end(); ++b) {
      const uint64_t i0 = b * kSampleBlock, i1 = std::min(a.n, i0 + kSampleBlock);
      fn(a, i0, i1, om.data, om.rs, lu, out.data());
    }
  });
  return out;
}

void multiply_a_omega_inplace(const AOmegaInplaceIn& in) {
  const CodeRows a = code_rows(in.g, in.f);
  // Both arrays are read with a row stride of l, so they must be C-contiguous. The size checks
  // then confirm that Omega is n x l and out is m x l.
  if (!in.out.is_c_contiguous()) fail(ErrKind::Runtime, "output not contiguous");
  if (!in.omega.is_c_contiguous()) fail(ErrKind::Runtime, "omega not contiguous");
  check_f_unit(in.f);
  check_f_len(a, in.f);
  const uint64_t l = static_cast<uint64_t>(in.omega.shape[1]);
  check_len("omega", in.omega.size(), a.n * l);
  check_len("out", in.out.size(), a.m * l);
  // out is not zeroed here, so with m or l equal to 0 there is simply nothing written.
  a_omega_rows(a, in.omega.data, static_cast<int64_t>(l), l, in.out.data);
}

void multiply_at_omega_inplace(const AtOmegaInplaceIn& in) {
  const CodeRows a = code_rows(in.g, in.f);
  if (static_cast<uint64_t>(in.omega.shape[0]) != a.m)
    fail(ErrKind::Runtime, "shape mismatch: G rows=" + num(a.m) + ", omega rows=" + num(in.omega.shape[0]));
  if (!in.out.is_c_contiguous()) fail(ErrKind::Runtime, "output not contiguous");
  if (!in.omega.is_c_contiguous()) fail(ErrKind::Runtime, "omega not contiguous");
  check_f_unit(in.f);
  check_f_len(a, in.f);
  const uint64_t l = static_cast<uint64_t>(in.omega.shape[1]);
  check_len("omega", in.omega.size(), a.m * l);
  power_at_check_sizes(l, a.n, in.out.size());
  // Without tile_cols, the samples are taken in tiles of 1024.
  at_omega_tiled(a, in.omega.data, l, in.out.data, in.tile_cols.value_or(1024));
}

// The first product's output (g_small_out = A*Omega, m x l) is the Omega of the second (y_out =
// A^T * g_small_out, n x l), so the two steps must run in this order.
void power_step_inplace(const PowerStepIn& in) {
  const CodeRows a = code_rows(in.g, in.f);
  if (!in.g_small_out.is_c_contiguous()) fail(ErrKind::Runtime, "g_small_out not contiguous");
  if (!in.y_out.is_c_contiguous()) fail(ErrKind::Runtime, "y_out not contiguous");
  if (!in.omega.is_c_contiguous()) fail(ErrKind::Runtime, "omega not contiguous");
  check_f_unit(in.f);
  check_f_len(a, in.f);
  const uint64_t l = static_cast<uint64_t>(in.omega.shape[1]);
  check_len("omega", in.omega.size(), a.n * l);
  check_len("out", in.g_small_out.size(), a.m * l);
  // With no samples A*Omega is all zeros.
  if (a.n == 0) std::fill(in.g_small_out.data, in.g_small_out.data + a.m * l, 0.0f);
  a_omega_rows(a, in.omega.data, static_cast<int64_t>(l), l, in.g_small_out.data);
  power_at_check_sizes(l, a.n, in.y_out.size());
  at_omega_tiled(a, in.g_small_out.data, l, in.y_out.data, in.tile_cols.value_or(1024));
}

}  // namespace kp::rsvd
