// The packed-subset randomized SVD: row statistics over a sample list, the
// products with the centred subset matrix read straight from the 2-bit rows,
// the two normalisations of the sample-space iterate, and the driver.
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_reduce.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/common.hpp"
#include "core/cpu.hpp"
#include "math/bedmath.hpp"
#include "math/eigh.hpp"
#include "stats/packed/packed_group.hpp"
#include "stats/rsvd/rsvd.hpp"
#include "stats/rsvd/rsvd_kernels.hpp"
#include "stats/rsvd/rsvd_lanes.hpp"
#include "stats/rsvd/rsvd_packed_kernels.hpp"

namespace kp::rsvd {
namespace {

cpu::FamilyLevel& level() {
  static cpu::FamilyLevel* l = cpu::find_family("rsvd_lanes");
  return *l;
}

constexpr uint64_t kRowTile = 512;
constexpr uint64_t kCheckRows = 1024;

// Centred value of list position t in row r; false for a missing call.
[[gnu::always_inline]] inline bool centred_value(const PackedCentred& a, uint64_t r, uint64_t t, float& x) {
  const unsigned c = bedmath::packed_code(a.row(r), a.samples ? a.samples[t] : t);
  if (c == 1) return false;
  const unsigned g = c == 0 ? 0u : c - 1u;  // 00 -> 0, 10 -> 1, 11 -> 2
  const unsigned v = a.flip[r] ? 2u - g : g;
  const float mr = a.maf[r];
  x = static_cast<float>(v) - (mr + mr);
  return true;
}

// ---------------------------------------------------------------- Y = A * M (n x l)

// Row r's centred values over the list into x (n floats), with ok[t] = 0 for
// a missing call; then the row rule over them.
[[gnu::always_inline]] inline void a_m_row_impl(const PackedCentred& a, uint64_t r, const float* mm, uint64_t l,
                                                float* y, float* x, uint8_t* ok) {
  const uint64_t n = a.n;
  for (uint64_t t = 0; t < n; ++t) ok[t] = centred_value(a, r, t, x[t]);
  auto value = [&](uint64_t t, float& v) {
    v = x[t];
    return ok[t] != 0;
  };
  kern::row_rule(n, mm, static_cast<int64_t>(l), l, value, y);
}
void a_m_row_portable(const PackedCentred& a, uint64_t r, const float* mm, uint64_t l, float* y, float* x,
                      uint8_t* ok) {
  a_m_row_impl(a, r, mm, l, y, x, ok);
}
__attribute__((target("avx2"))) void a_m_row_avx2(const PackedCentred& a, uint64_t r, const float* mm, uint64_t l,
                                                  float* y, float* x, uint8_t* ok) {
  a_m_row_impl(a, r, mm, l, y, x, ok);
}

// ---------------------------------------------------------------- Y = A^T * M (m x l)

[[gnu::always_inline]] inline void at_m_rows_impl(const PackedCentred& a, uint64_t r0, uint64_t r1, uint64_t start,
                                                  uint64_t cnt, const float* mm, uint64_t l, float* acc) {
  for (uint64_t r = r0; r < r1; ++r) {
    const float* mr = mm + r * l;
    for (uint64_t d = 0; d < cnt; ++d) {
      float x;
      if (!centred_value(a, r, start + d, x)) continue;
      kern::axpy(acc + d * l, mr, x, l);
    }
  }
}
void at_m_rows_portable(const PackedCentred& a, uint64_t r0, uint64_t r1, uint64_t start, uint64_t cnt,
                        const float* mm, uint64_t l, float* acc) {
  at_m_rows_impl(a, r0, r1, start, cnt, mm, l, acc);
}
__attribute__((target("avx2"))) void at_m_rows_avx2(const PackedCentred& a, uint64_t r0, uint64_t r1, uint64_t start,
                                                    uint64_t cnt, const float* mm, uint64_t l, float* acc) {
  at_m_rows_impl(a, r0, r1, start, cnt, mm, l, acc);
}

struct ChunkFold {
  const PackedCentred& a;
  uint64_t start, cnt, l;
  const float* mm;
  decltype(&at_m_rows_portable) fn;
  std::vector<float> acc;
  ChunkFold(const PackedCentred& a_, uint64_t st, uint64_t c, uint64_t l_, const float* mm_, decltype(fn) f)
      : a(a_), start(st), cnt(c), l(l_), mm(mm_), fn(f) {}
  ChunkFold(ChunkFold& o, tbb::split) : a(o.a), start(o.start), cnt(o.cnt), l(o.l), mm(o.mm), fn(o.fn) {}
  void operator()(const tbb::blocked_range<uint64_t>& r) {
    if (acc.empty()) acc.assign(cnt * l, 0.0f);
    fn(a, r.begin(), r.end(), start, cnt, mm, l, acc.data());
  }
  void join(ChunkFold& right) {
    if (right.acc.empty()) return;
    if (acc.empty()) {
      acc.swap(right.acc);
      return;
    }
    for (size_t e = 0; e < acc.size(); ++e) acc[e] = acc[e] + right.acc[e];
  }
};

// ---------------------------------------------------------------- register-blocked forms (finite M)

// Cache lines of [p, p + len) into the cache ahead of use.
[[gnu::always_inline]] inline void prefetch_bytes(const uint8_t* p, uint64_t len) {
  for (uint64_t o = 0; o < len; o += 64) __builtin_prefetch(p + o);
}
constexpr uint64_t kAheadRows = 16;  // rows of A*M fetched ahead

constexpr uint64_t kRowSeg = 256;    // positions decoded at a time per row of A*M
constexpr uint64_t kAccSpan = 256;   // positions per accumulator pass of A^T*M

// The centred value of each code of logical row r: codes 00, 01 (a missing
// call: 0), 10 and 11.
[[gnu::always_inline]] inline void code_values(const PackedCentred& a, uint64_t r, float* val) {
  const float mr = a.maf[r];
  const float tf = mr + mr;
  const bool fl = a.flip[r] != 0;
  val[0] = static_cast<float>(fl ? 2u : 0u) - tf;
  val[1] = 0.0f;
  val[2] = 1.0f - tf;
  val[3] = static_cast<float>(fl ? 0u : 2u) - tf;
}

// Centred values of logical row r at list positions [t0, t0 + cnt) into x,
// a missing call as 0. An identity list is decoded eight positions (two
// bytes) at a time: the eight 2-bit codes select lanes of a vector holding
// the row's four values twice.
[[gnu::always_inline]] inline void decode_centred(const PackedCentred& a, uint64_t r, uint64_t t0, uint64_t cnt,
                                                  float* x) {
  const uint8_t* row = a.row(r);
  float val[4];
  code_values(a, r, val);
  if (a.samples) {
    for (uint64_t d = 0; d < cnt; ++d) x[d] = val[bedmath::packed_code(row, a.samples[t0 + d])];
    return;
  }
  uint64_t d = 0;
  for (; d < cnt && (t0 + d) % 4 != 0; ++d) x[d] = val[bedmath::packed_code(row, t0 + d)];
  typedef int32_t v8i __attribute__((vector_size(32)));
  typedef uint32_t v8u __attribute__((vector_size(32)));
  const lanes::v8 tab = {val[0], val[1], val[2], val[3], val[0], val[1], val[2], val[3]};
  const v8u shifts = {0, 2, 4, 6, 8, 10, 12, 14};
  const uint8_t* bytes = row + (t0 + d) / 4;
  for (; cnt - d >= 8; d += 8, bytes += 2) {
    const uint32_t w = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8;
    const v8i idx = reinterpret_cast<v8i>(((v8u{} + w) >> shifts) & 3u);
    lanes::store8(x + d, __builtin_shuffle(tab, idx));
  }
  for (; d < cnt; ++d) x[d] = val[bedmath::packed_code(row, t0 + d)];
}

// Rows [r0, r1) of Y = A * M into y (rows of lp entries); M n x lp.
[[gnu::always_inline]] inline void a_m_lanes_impl(const PackedCentred& a, uint64_t r0, uint64_t r1, const float* mp,
                                                  uint64_t lp, float* y, float* buf) {
  auto decode_row = [&](uint64_t r, uint64_t t0, uint64_t cnt, float* x) {
    // Rows are short: fetch a later row whole when a row starts.
    if (t0 == 0 && r + kAheadRows < r1) prefetch_bytes(a.row(r + kAheadRows), a.b);
    decode_centred(a, r, t0, cnt, x);
  };
  lanes::rows_times(a.n, std::min(a.n, kRowSeg), r0, r1, decode_row, mp, lp, y, buf);
}
// One row of the twenty-column block in AVX2 registers: the twelve
// accumulators, two vectors of M, the broadcast value and one product fill
// the sixteen registers exactly, so no accumulator goes to the stack (the
// compiler's own schedule spills some). Each step is a product of M and the
// value, then an add to the accumulator: the same two roundings as the plain
// form.
struct Acc20 {
  lanes::v8 a0, b0, a1, b1, a2, b2, a3, b3;
  lanes::v4 c0, c1, c2, c3;
};

// The twelve accumulators from (and back to) four rows of twenty floats,
// `stride` floats apart.
[[gnu::always_inline]] inline Acc20 load_acc20(const float* p, uint64_t stride) {
  Acc20 s;
  s.a0 = lanes::load8(p), s.b0 = lanes::load8(p + 8), s.c0 = lanes::load4(p + 16);
  p += stride;
  s.a1 = lanes::load8(p), s.b1 = lanes::load8(p + 8), s.c1 = lanes::load4(p + 16);
  p += stride;
  s.a2 = lanes::load8(p), s.b2 = lanes::load8(p + 8), s.c2 = lanes::load4(p + 16);
  p += stride;
  s.a3 = lanes::load8(p), s.b3 = lanes::load8(p + 8), s.c3 = lanes::load4(p + 16);
  return s;
}
[[gnu::always_inline]] inline void store_acc20(float* p, uint64_t stride, const Acc20& s) {
  lanes::store8(p, s.a0), lanes::store8(p + 8, s.b0), lanes::store4(p + 16, s.c0);
  p += stride;
  lanes::store8(p, s.a1), lanes::store8(p + 8, s.b1), lanes::store4(p + 16, s.c1);
  p += stride;
  lanes::store8(p, s.a2), lanes::store8(p + 8, s.b2), lanes::store4(p + 16, s.c2);
  p += stride;
  lanes::store8(p, s.a3), lanes::store8(p + 8, s.b3), lanes::store4(p + 16, s.c3);
}

__attribute__((target("avx2"), always_inline)) inline void quad_row20_avx2(Acc20& s, const float* m, const float* x0,
                                                                         const float* x1, const float* x2,
                                                                         const float* x3) {
  // Two statements (an asm takes at most 30 operands); the M vectors
  // stay in their registers from the first to the second.
  lanes::v8 ma, mb, bc, t;
  asm("vmovups %[m0], %[ma]\n\t"
      "vmovups %[m1], %[mb]\n\t"
      "vbroadcastss %[x0], %[bc]\n\t"
      "vmulps %[ma], %[bc], %[t]\n\tvaddps %[t], %[a0], %[a0]\n\t"
      "vmulps %[mb], %[bc], %[t]\n\tvaddps %[t], %[b0], %[b0]\n\t"
      "vmulps %[m2], %x[bc], %x[t]\n\tvaddps %x[t], %[c0], %[c0]\n\t"
      "vbroadcastss %[x1], %[bc]\n\t"
      "vmulps %[ma], %[bc], %[t]\n\tvaddps %[t], %[a1], %[a1]\n\t"
      "vmulps %[mb], %[bc], %[t]\n\tvaddps %[t], %[b1], %[b1]\n\t"
      "vmulps %[m2], %x[bc], %x[t]\n\tvaddps %x[t], %[c1], %[c1]"
      : [a0] "+x"(s.a0), [b0] "+x"(s.b0), [c0] "+x"(s.c0), [a1] "+x"(s.a1), [b1] "+x"(s.b1), [c1] "+x"(s.c1),
        [ma] "=&x"(ma), [mb] "=&x"(mb), [bc] "=&x"(bc), [t] "=&x"(t)
      : [m0] "m"(*reinterpret_cast<const lanes::v8*>(m)), [m1] "m"(*reinterpret_cast<const lanes::v8*>(m + 8)),
        [m2] "m"(*reinterpret_cast<const lanes::v4*>(m + 16)), [x0] "m"(*x0), [x1] "m"(*x1));
  asm("vbroadcastss %[x2], %[bc]\n\t"
      "vmulps %[ma], %[bc], %[t]\n\tvaddps %[t], %[a2], %[a2]\n\t"
      "vmulps %[mb], %[bc], %[t]\n\tvaddps %[t], %[b2], %[b2]\n\t"
      "vmulps %[m2], %x[bc], %x[t]\n\tvaddps %x[t], %[c2], %[c2]\n\t"
      "vbroadcastss %[x3], %[bc]\n\t"
      "vmulps %[ma], %[bc], %[t]\n\tvaddps %[t], %[a3], %[a3]\n\t"
      "vmulps %[mb], %[bc], %[t]\n\tvaddps %[t], %[b3], %[b3]\n\t"
      "vmulps %[m2], %x[bc], %x[t]\n\tvaddps %x[t], %[c3], %[c3]"
      : [a2] "+x"(s.a2), [b2] "+x"(s.b2), [c2] "+x"(s.c2), [a3] "+x"(s.a3), [b3] "+x"(s.b3), [c3] "+x"(s.c3),
        [bc] "=&x"(bc), [t] "=&x"(t)
      : [ma] "x"(ma), [mb] "x"(mb), [m2] "m"(*reinterpret_cast<const lanes::v4*>(m + 16)), [x2] "m"(*x2),
        [x3] "m"(*x3));
}

// Rows of Y = A * M with twenty columns, for an identity sample list: four
// rows keep their twenty sums in registers (the register form above, with
// the rows in place of the positions) and take their values straight from
// the code bytes through a table of the row's four centred values, so no
// decoded copy is written. Segments of M are shared by up to kSegGroups
// groups of four rows while they are in the first-level cache, as in the
// decoded form; each sum still runs over the positions in order.
__attribute__((target("avx2"), always_inline)) inline void a_m_step20_avx2(Acc20& s, const float* m, const float* v,
                                                                         unsigned b0, unsigned b1, unsigned b2,
                                                                         unsigned b3, int j) {
  const int sh = 2 * j;
  quad_row20_avx2(s, m, v + ((b0 >> sh) & 3), v + 4 + ((b1 >> sh) & 3), v + 8 + ((b2 >> sh) & 3),
                  v + 12 + ((b3 >> sh) & 3));
}

__attribute__((target("avx2"), noinline)) void a_m_rows20_avx2(const PackedCentred& a, uint64_t r0, uint64_t r1,
                                                               const float* mp, float* y) {
  constexpr uint64_t lp = 20;
  const uint64_t n = a.n;
  alignas(32) float vals[16 * lanes::kSegGroups];
  for (uint64_t r = r0; r1 - r >= 4;) {
    const uint64_t groups = std::min(lanes::kSegGroups, (r1 - r) / 4);
    for (uint64_t i = 0; i < 4 * groups; ++i) {
      const uint64_t rr = r + i;
      if (rr + kAheadRows < r1) prefetch_bytes(a.row(rr + kAheadRows), a.b);
      code_values(a, rr, vals + 4 * i);
    }
    for (uint64_t t0 = 0; t0 < n; t0 += kRowSeg) {
      const uint64_t t1 = std::min(n, t0 + kRowSeg);
      for (uint64_t gi = 0; gi < groups; ++gi) {
        const uint64_t rg = r + 4 * gi;
        const uint8_t* p0 = a.row(rg);
        const uint8_t* p1 = a.row(rg + 1);
        const uint8_t* p2 = a.row(rg + 2);
        const uint8_t* p3 = a.row(rg + 3);
        float* y0 = y + rg * lp;
        Acc20 s{};
        if (t0 != 0) s = load_acc20(y0, lp);
        const float* v = vals + 16 * gi;
        uint64_t t = t0;
        for (; t1 - t >= 4; t += 4) {
          const unsigned b0 = p0[t / 4], b1 = p1[t / 4], b2 = p2[t / 4], b3 = p3[t / 4];
          const float* m = mp + t * lp;
          a_m_step20_avx2(s, m, v, b0, b1, b2, b3, 0);
          a_m_step20_avx2(s, m + lp, v, b0, b1, b2, b3, 1);
          a_m_step20_avx2(s, m + 2 * lp, v, b0, b1, b2, b3, 2);
          a_m_step20_avx2(s, m + 3 * lp, v, b0, b1, b2, b3, 3);
        }
        if (t < t1) {
          const unsigned b0 = p0[t / 4], b1 = p1[t / 4], b2 = p2[t / 4], b3 = p3[t / 4];
          for (int j = 0; t + j < t1; ++j) a_m_step20_avx2(s, mp + (t + j) * lp, v, b0, b1, b2, b3, j);
        }
        store_acc20(y0, lp, s);
      }
    }
    r += 4 * groups;
  }
}

void a_m_lanes_portable(const PackedCentred& a, uint64_t r0, uint64_t r1, const float* mp, uint64_t lp, float* y,
                        float* buf) {
  a_m_lanes_impl(a, r0, r1, mp, lp, y, buf);
}
__attribute__((target("avx2"))) void a_m_lanes_avx2(const PackedCentred& a, uint64_t r0, uint64_t r1,
                                                    const float* mp, uint64_t lp, float* y, float* buf) {
  if (lp == 20 && !a.samples) {
    const uint64_t r4 = r0 + (r1 - r0) / 4 * 4;
    a_m_rows20_avx2(a, r0, r4, mp, y);
    if (r4 < r1) a_m_lanes_impl(a, r4, r1, mp, lp, y, buf);
    return;
  }
  a_m_lanes_impl(a, r0, r1, mp, lp, y, buf);
}

// Rows [r0, r1) of A^T * M for list positions [start, start + cnt) added into
// acc (cnt rows of lp entries); M m x lp. Each accumulator row takes the rows
// in ascending order.
[[gnu::always_inline]] inline void at_m_lanes_impl(const PackedCentred& a, uint64_t r0, uint64_t r1, uint64_t start,
                                                   uint64_t cnt, const float* mp, uint64_t lp, float* acc,
                                                   float* buf) {
  for (uint64_t s0 = 0; s0 < cnt; s0 += kAccSpan) {
    const uint64_t sc = std::min(kAccSpan, cnt - s0);
    float* as = acc + s0 * lp;
    uint64_t r = r0;
    for (; r1 - r >= 4; r += 4) {
      if (!a.samples && r1 - r >= 12)
        for (uint64_t i = 8; i < 12; ++i) prefetch_bytes(a.row(r + i) + (start + s0) / 4, (sc + 3) / 4);
      const float* mrow[4] = {mp + r * lp, mp + (r + 1) * lp, mp + (r + 2) * lp, mp + (r + 3) * lp};
      auto dec = [&](int i, float* x) { decode_centred(a, r + i, start + s0, sc, x); };
      lanes::acc_group<4>(sc, dec, mrow, lp, as, buf, kAccSpan);
    }
    for (; r < r1; ++r) {
      const float* mrow[1] = {mp + r * lp};
      auto dec = [&](int, float* x) { decode_centred(a, r, start + s0, sc, x); };
      lanes::acc_group<1>(sc, dec, mrow, lp, as, buf, kAccSpan);
    }
  }
}
// Position-major form of the accumulator rule for an identity sample list:
// the list positions of one byte (a quad) keep their accumulator rows in
// registers while a block of rows streams past, so each accumulator is loaded
// and stored once per block instead of once per row group. Every accumulator
// still takes the rows in ascending order. Columns [c0, c0 + 8*N8 + 4*N4).
constexpr uint64_t kQuadRows = 32;  // rows per block (their M rows stay in L1)

// The twenty-column block of the quad form in AVX2 registers (a call of
// its own: the quad loop's inlined helpers do not carry the instruction set).
__attribute__((target("avx2"), noinline)) void at_m_quads_cols20_avx2(const uint8_t* const* rp, const float* vals,
                                                                     uint64_t nr, uint64_t q0, uint64_t q1,
                                                                     const float* mrows, uint64_t lp, uint64_t c0,
                                                                     float* accq) {
  for (uint64_t q = q0; q < q1; ++q) {
    // The rows' next lines are fetched a whole line ahead (the hardware
    // does not follow this many streams).
    if ((q & 63) == 0 || q == q0)
      for (uint64_t i = 0; i < nr; ++i) __builtin_prefetch(rp[i] + (q & ~uint64_t{63}) + 64);
    float* a0 = accq + (q - q0) * 4 * lp + c0;
    const float* m = mrows + c0;
    Acc20 s = load_acc20(a0, lp);
    for (uint64_t i = 0; i < nr; ++i, m += lp) {
      const unsigned byte = rp[i][q];
      const float* v = vals + 4 * i;
      quad_row20_avx2(s, m, v + (byte & 3), v + ((byte >> 2) & 3), v + ((byte >> 4) & 3), v + (byte >> 6));
    }
    store_acc20(a0, lp, s);
  }
}

template <int N8, int N4>
[[gnu::always_inline]] inline void at_m_quads_cols(const uint8_t* const* rp, const float* vals, uint64_t nr,
                                                   uint64_t q0, uint64_t q1, const float* mrows, uint64_t lp,
                                                   uint64_t c0, float* accq) {
  for (uint64_t q = q0; q < q1; ++q) {
    float* a0 = accq + (q - q0) * 4 * lp + c0;
    const float* m = mrows + c0;
    lanes::v8 s8[4][N8 > 0 ? N8 : 1];
    lanes::v4 s4[4][N4 > 0 ? N4 : 1];
    for (int k = 0; k < 4; ++k) {
      for (int g = 0; g < N8; ++g) s8[k][g] = lanes::load8(a0 + k * lp + 8 * g);
      for (int g = 0; g < N4; ++g) s4[k][g] = lanes::load4(a0 + k * lp + 8 * N8 + 4 * g);
    }
    for (uint64_t i = 0; i < nr; ++i, m += lp) {
      const unsigned byte = rp[i][q];
      const float* v = vals + 4 * i;
      const float x[4] = {v[byte & 3], v[(byte >> 2) & 3], v[(byte >> 4) & 3], v[byte >> 6]};
      lanes::v8 m8[N8 > 0 ? N8 : 1];
      lanes::v4 m4[N4 > 0 ? N4 : 1];
      for (int g = 0; g < N8; ++g) m8[g] = lanes::load8(m + 8 * g);
      for (int g = 0; g < N4; ++g) m4[g] = lanes::load4(m + 8 * N8 + 4 * g);
      for (int k = 0; k < 4; ++k) {
        for (int g = 0; g < N8; ++g) s8[k][g] = m8[g] * x[k] + s8[k][g];
        for (int g = 0; g < N4; ++g) s4[k][g] = m4[g] * x[k] + s4[k][g];
      }
    }
    for (int k = 0; k < 4; ++k) {
      for (int g = 0; g < N8; ++g) lanes::store8(a0 + k * lp + 8 * g, s8[k][g]);
      for (int g = 0; g < N4; ++g) lanes::store4(a0 + k * lp + 8 * N8 + 4 * g, s4[k][g]);
    }
  }
}

// Rows [r0, r1) of A^T * M for the identity list positions [start, start +
// cnt) added into acc: whole bytes by quads, the positions of a partial byte
// at either end by the row-group form.
template <bool Avx>
[[gnu::always_inline]] inline void at_m_quads_impl(const PackedCentred& a, uint64_t r0, uint64_t r1, uint64_t start,
                                                   uint64_t cnt, const float* mp, uint64_t lp, float* acc,
                                                   float* buf) {
  const uint64_t end = start + cnt;
  const uint64_t q0 = (start + 3) / 4, q1 = end / 4;
  if (q0 >= q1) return at_m_lanes_impl(a, r0, r1, start, cnt, mp, lp, acc, buf);
  if (4 * q0 > start) at_m_lanes_impl(a, r0, r1, start, 4 * q0 - start, mp, lp, acc, buf);
  if (end > 4 * q1) at_m_lanes_impl(a, r0, r1, 4 * q1, end - 4 * q1, mp, lp, acc + (4 * q1 - start) * lp, buf);
  float* accq = acc + (4 * q0 - start) * lp;
  const uint8_t* rp[kQuadRows];
  alignas(32) float vals[4 * kQuadRows];
  for (uint64_t b0 = r0; b0 < r1; b0 += kQuadRows) {
    const uint64_t nr = std::min(kQuadRows, r1 - b0);
    for (uint64_t i = 0; i < nr; ++i) {
      const uint64_t r = b0 + i;
      rp[i] = a.row(r);
      code_values(a, r, vals + 4 * i);
    }
    const float* mrows = mp + b0 * lp;
    // Columns at most 20 at a time (twelve accumulators), written out: a
    // lambda here would not carry the caller's instruction set.
    uint64_t c0 = 0;
    for (; lp - c0 >= 20; c0 += 20) {
      if constexpr (Avx)
        at_m_quads_cols20_avx2(rp, vals, nr, q0, q1, mrows, lp, c0, accq);
      else
        at_m_quads_cols<2, 1>(rp, vals, nr, q0, q1, mrows, lp, c0, accq);
    }
    switch (lp - c0) {
      case 16: at_m_quads_cols<2, 0>(rp, vals, nr, q0, q1, mrows, lp, c0, accq); break;
      case 12: at_m_quads_cols<1, 1>(rp, vals, nr, q0, q1, mrows, lp, c0, accq); break;
      case 8: at_m_quads_cols<1, 0>(rp, vals, nr, q0, q1, mrows, lp, c0, accq); break;
      case 4: at_m_quads_cols<0, 1>(rp, vals, nr, q0, q1, mrows, lp, c0, accq); break;
      default: break;
    }
  }
}

void at_m_lanes_portable(const PackedCentred& a, uint64_t r0, uint64_t r1, uint64_t start, uint64_t cnt,
                         const float* mp, uint64_t lp, float* acc, float* buf) {
  if (!a.samples) return at_m_quads_impl<false>(a, r0, r1, start, cnt, mp, lp, acc, buf);
  at_m_lanes_impl(a, r0, r1, start, cnt, mp, lp, acc, buf);
}
__attribute__((target("avx2"))) void at_m_lanes_avx2(const PackedCentred& a, uint64_t r0, uint64_t r1,
                                                     uint64_t start, uint64_t cnt, const float* mp, uint64_t lp,
                                                     float* acc, float* buf) {
  if (!a.samples) return at_m_quads_impl<true>(a, r0, r1, start, cnt, mp, lp, acc, buf);
  at_m_lanes_impl(a, r0, r1, start, cnt, mp, lp, acc, buf);
}

}  // namespace

std::vector<float> packed_centred_a_m(const PackedCentred& a, const float* mm, uint64_t l, bool check_ctrl_c) {
  const Parallel pool(0);
  std::vector<float> y(a.m * l, 0.0f);
  if (a.m == 0 || l == 0 || a.n == 0) return y;
  if (!lanes::all_finite(mm, a.n * l)) {
    auto* fn = level().get() >= 1 ? &a_m_row_avx2 : &a_m_row_portable;
    for (uint64_t r0 = 0; r0 < a.m; r0 += kRowTile) {
      if (check_ctrl_c) check_interrupt();
      const uint64_t r1 = std::min(a.m, r0 + kRowTile);
      pool.run([&] {
        tbb::parallel_for(tbb::blocked_range<uint64_t>(r0, r1), [&](const tbb::blocked_range<uint64_t>& rr) {
          std::vector<float> x(a.n);
          std::vector<uint8_t> ok(a.n);
          for (uint64_t r = rr.begin(); r != rr.end(); ++r) fn(a, r, mm, l, y.data() + r * l, x.data(), ok.data());
        });
      });
    }
    return y;
  }
  const uint64_t lp = lanes::padded_cols(l);
  std::vector<float> mstore, ystore;
  const float* mp = lanes::padded_rows(mm, a.n, l, lp, mstore, static_cast<int64_t>(l));
  if (lp != l) ystore.assign(a.m * lp, 0.0f);
  float* yp = lp == l ? y.data() : ystore.data();
  auto* fn = level().get() >= 1 ? &a_m_lanes_avx2 : &a_m_lanes_portable;
  for (uint64_t r0 = 0; r0 < a.m; r0 += kRowTile) {
    if (check_ctrl_c) check_interrupt();
    const uint64_t r1 = std::min(a.m, r0 + kRowTile);
    const uint64_t groups = (r1 - r0 + 3) / 4;
    pool.run([&] {
      tbb::parallel_for(tbb::blocked_range<uint64_t>(0, groups, 2), [&](const tbb::blocked_range<uint64_t>& gr) {
        std::vector<float> buf(4 * std::min(a.n, kRowSeg));
        fn(a, r0 + 4 * gr.begin(), std::min(r1, r0 + 4 * gr.end()), mp, lp, yp, buf.data());
      });
    });
  }
  if (lp != l)
    for (uint64_t r = 0; r < a.m; ++r) std::memcpy(y.data() + r * l, yp + r * lp, l * sizeof(float));
  return y;
}

std::vector<float> packed_centred_at_m(const PackedCentred& a, const float* mm, uint64_t l, uint64_t tile,
                                       bool check_ctrl_c) {
  const Parallel pool(0);
  const uint64_t n = a.n;
  std::vector<float> y(n * l, 0.0f);
  if (n == 0 || l == 0) return y;
  const uint64_t c = std::min<uint64_t>(std::max<uint64_t>(tile, 1), n);
  if (!lanes::all_finite(mm, a.m * l)) {
    auto* fn = level().get() >= 1 ? &at_m_rows_avx2 : &at_m_rows_portable;
    for (uint64_t start = 0; start < n; start += c) {
      if (check_ctrl_c) check_interrupt();
      const uint64_t cnt = std::min(c, n - start);
      if (a.m == 0) continue;
      ChunkFold fold(a, start, cnt, l, mm, fn);
      pool.run([&] { tbb::parallel_reduce(tbb::blocked_range<uint64_t>(0, a.m), fold); });
      if (!fold.acc.empty()) std::memcpy(y.data() + start * l, fold.acc.data(), cnt * l * sizeof(float));
    }
    return y;
  }
  const uint64_t lp = lanes::padded_cols(l);
  std::vector<float> mstore;
  const float* mp = lanes::padded_rows(mm, a.m, l, lp, mstore, static_cast<int64_t>(l));
  auto* fn = level().get() >= 1 ? &at_m_lanes_avx2 : &at_m_lanes_portable;
  std::vector<float> sum(c * lp);
  for (uint64_t start = 0; start < n; start += c) {
    if (check_ctrl_c) check_interrupt();
    const uint64_t cnt = std::min(c, n - start);
    if (a.m == 0) continue;
    pool.run([&] {
      lanes::fixed_fold(
          a.m, cnt * lp,
          [&](uint64_t r0, uint64_t r1, float* acc) {
            std::vector<float> buf(4 * kAccSpan);
            fn(a, r0, r1, start, cnt, mp, lp, acc, buf.data());
          },
          sum.data());
    });
    for (uint64_t d = 0; d < cnt; ++d) std::memcpy(y.data() + (start + d) * l, sum.data() + d * lp, l * sizeof(float));
  }
  return y;
}

namespace {

// The subset products with their shape checks, on the process-wide pool.
std::vector<float> a_m(const PackedCentred& a, const std::vector<float>& mm, uint64_t l) {
  if (a.m * a.b == 0) fail(ErrKind::Runtime, "packed buffer length mismatch in packed subset A*Omega");
  if (mm.size() != a.n * l) fail(ErrKind::Runtime, "omega shape mismatch in packed subset A*Omega");
  return packed_centred_a_m(a, mm.data(), l, true);
}

std::vector<float> at_m(const PackedCentred& a, const std::vector<float>& mm, uint64_t l, uint64_t tile) {
  if (a.m * a.b == 0) fail(ErrKind::Runtime, "packed buffer length mismatch in packed subset A^T*Omega");
  if (mm.size() != a.m * l) fail(ErrKind::Runtime, "omega shape mismatch in packed subset A^T*Omega");
  return packed_centred_at_m(a, mm.data(), l, tile, true);
}

void check_ctrl_c_between_rows() { check_interrupt(); }

}  // namespace

// ---------------------------------------------------------------- row statistics

namespace {

// Calls of a row as counts of codes 00, 01 (missing), 10, 11.
struct CodeCounts {
  uint64_t c[4] = {0, 0, 0, 0};
};

// The first `nbytes` whole bytes of a row (four samples each): eight bytes
// at a time by population counts of the bit planes, then byte by byte.
[[gnu::always_inline]] inline CodeCounts count_codes_bytes_impl(const uint8_t* row, uint64_t nbytes) {
  constexpr uint64_t kLow = 0x5555555555555555ull;
  CodeCounts k;
  uint64_t both = 0, high_only = 0, low_only = 0, w = 0;
  for (; nbytes - w >= 8; w += 8) {
    uint64_t x;
    std::memcpy(&x, row + w, sizeof x);
    const uint64_t lo = x & kLow, hi = (x >> 1) & kLow;
    both += static_cast<uint64_t>(std::popcount(lo & hi));
    high_only += static_cast<uint64_t>(std::popcount(hi & ~lo));
    low_only += static_cast<uint64_t>(std::popcount(lo & ~hi));
  }
  k.c[3] = both;
  k.c[2] = high_only;
  k.c[1] = low_only;
  k.c[0] = 4 * w - both - high_only - low_only;
  const auto& byte_codes = bedmath::packed_byte_code_table();
  for (; w < nbytes; ++w) {
    const auto& c4 = byte_codes[row[w]];
    ++k.c[c4[0]];
    ++k.c[c4[1]];
    ++k.c[c4[2]];
    ++k.c[c4[3]];
  }
  return k;
}
CodeCounts count_codes_bytes_portable(const uint8_t* row, uint64_t nbytes) {
  return count_codes_bytes_impl(row, nbytes);
}
// With the population-count instruction (the portable form calls a library
// routine per count); the counts are the same integers.
__attribute__((target("avx2,popcnt"))) CodeCounts count_codes_bytes_popcnt(const uint8_t* row, uint64_t nbytes) {
  return count_codes_bytes_impl(row, nbytes);
}

}  // namespace

RowStats packed_subset_row_stats(std::span<const uint8_t> packed, uint64_t m, uint64_t b,
                                 std::span<const uint64_t> samples) {
  if (packed.size() != m * b) fail(ErrKind::Runtime, "packed buffer length mismatch in packed_subset_row_stats");
  RowStats st;
  st.maf.assign(m, 0.0f);
  st.flip.assign(m, 0);
  // Whole bytes at a time when the list is 0 .. n-1 (counts are exact
  // integers, so the result is the same either way).
  bool identity = true;
  for (uint64_t t = 0; t < samples.size() && identity; ++t) identity = samples[t] == t;
  const uint64_t full = identity ? samples.size() / 4 : 0;
  // Per row in parallel (the term 2 maf (1 - maf) kept), then the terms
  // summed in row order on the calling thread.
  std::vector<double> term(m, 0.0);
  auto* counts =
      level().get() >= 1 && cpu::features().popcnt ? &count_codes_bytes_popcnt : &count_codes_bytes_portable;
  auto one_row = [&](uint64_t r) {
    const uint8_t* row = packed.data() + r * b;
    CodeCounts k = counts(row, full);
    for (uint64_t t = full * 4; t < samples.size(); ++t) ++k.c[bedmath::packed_code(row, samples[t])];
    const uint64_t obs = k.c[0] + k.c[2] + k.c[3];
    if (obs == 0) return;
    const double sum = static_cast<double>(k.c[2] + 2 * k.c[3]);
    const double p = sum / (2.0 * static_cast<double>(obs));
    const double maf = p > 0.5 ? 1.0 - p : p;
    st.flip[r] = p > 0.5;
    st.maf[r] = static_cast<float>(maf);
    term[r] = 2.0 * maf * (1.0 - maf);
  };
  const Parallel pool(0);
  for (uint64_t r0 = 0; r0 < m; r0 += kCheckRows) {
    check_interrupt();
    const uint64_t r1 = std::min(m, r0 + kCheckRows);
    pool.run([&] {
      tbb::parallel_for(tbb::blocked_range<uint64_t>(r0, r1, 128), [&](const tbb::blocked_range<uint64_t>& rr) {
        for (uint64_t r = rr.begin(); r != rr.end(); ++r) one_row(r);
      });
    });
  }
  for (uint64_t r = 0; r < m; ++r) st.denom += term[r];  // a row with no calls adds +0
  return st;
}

// ---------------------------------------------------------------- normalisations

std::pair<std::vector<float>, std::vector<float>> qr_normalize_mgs(std::span<const float> x, uint64_t r, uint64_t c) {
  if (x.size() != r * c) fail(ErrKind::Runtime, "buffer size mismatch in qr_normalize_mgs");
  std::vector<float> q(r * c, 0.0f), norms(c);
  std::vector<double> w(r);
  for (uint64_t j = 0; j < c; ++j) {
    for (uint64_t i = 0; i < r; ++i) w[i] = x[i * c + j];
    for (uint64_t p = 0; p < j; ++p) {
      double d = 0.0;
      for (uint64_t i = 0; i < r; ++i) d += static_cast<double>(q[i * c + p]) * w[i];
      for (uint64_t i = 0; i < r; ++i) w[i] -= static_cast<double>(q[i * c + p]) * d;
    }
    double ss = 0.0;
    for (uint64_t i = 0; i < r; ++i) ss += w[i] * w[i];
    const double nu = std::sqrt(ss);
    if (!(nu > 1e-12) || std::isinf(nu))
      fail(ErrKind::Runtime, "QR normalization failed: near-dependent column at j=" + std::to_string(j));
    norms[j] = static_cast<float>(nu);
    const double inv = 1.0 / nu;
    for (uint64_t i = 0; i < r; ++i) q[i * c + j] = static_cast<float>(w[i] * inv);
  }
  return {std::move(q), std::move(norms)};
}

std::pair<std::vector<float>, bool> lu_normalize_with_qr_fallback(std::span<const float> z, uint64_t n, uint64_t l) {
  if (z.size() != n * l) fail(ErrKind::Runtime, "buffer size mismatch in lu_normalize_with_qr_fallback");
  auto fallback = [&] { return std::make_pair(qr_normalize_mgs(z, n, l).first, false); };
  std::vector<double> w(z.begin(), z.end());
  std::vector<uint64_t> perm(n);
  for (uint64_t i = 0; i < n; ++i) perm[i] = i;
  double qmin = std::numeric_limits<double>::infinity(), qmax = 0.0;
  for (uint64_t j = 0; j < l; ++j) {
    uint64_t piv = j;
    double best = -1.0;
    for (uint64_t i = j; i < n; ++i) {
      const double v = std::fabs(w[i * l + j]);
      if (v > best) {  // NaN never wins
        best = v;
        piv = i;
      }
    }
    if (std::isinf(best) || !(best > 1e-10)) return fallback();
    if (piv != j) {
      for (uint64_t c = 0; c < l; ++c) std::swap(w[j * l + c], w[piv * l + c]);
      std::swap(perm[j], perm[piv]);
    }
    const double q = w[j * l + j];
    const double aq = std::fabs(q);
    if (std::isinf(aq) || std::isnan(aq) || !(aq > 1e-10)) return fallback();
    const double inv = 1.0 / q;
    for (uint64_t i = j + 1; i < n; ++i) {
      const double f = w[i * l + j] * inv;
      w[i * l + j] = f;
      for (uint64_t c = j + 1; c < l; ++c) w[i * l + c] -= w[j * l + c] * f;
    }
    qmin = std::min(qmin, aq);
    qmax = std::max(qmax, aq);
  }
  if (!(qmax > 1e-10) || std::isinf(qmin) || !(qmin > 1e-10)) return fallback();
  const double ratio = qmin / qmax;
  if (std::isinf(ratio) || ratio < 1e-8) return fallback();
  std::vector<float> out(n * l);
  for (uint64_t i = 0; i < n; ++i) {
    float* o = out.data() + perm[i] * l;
    for (uint64_t c = 0; c < l; ++c) {
      if (i < l) o[c] = c == i ? 1.0f : (c > i ? 0.0f : static_cast<float>(w[i * l + c]));
      else o[c] = static_cast<float>(w[i * l + c]);
    }
  }
  for (uint64_t c = 0; c < l; ++c) {
    double ss = 0.0;
    for (uint64_t i = 0; i < n; ++i) ss += static_cast<double>(out[i * l + c]) * static_cast<double>(out[i * l + c]);
    const double nu = std::sqrt(ss);
    if (!(nu > 1e-10) || std::isinf(nu)) return fallback();
    const double inv = 1.0 / nu;
    for (uint64_t i = 0; i < n; ++i) out[i * l + c] = static_cast<float>(static_cast<double>(out[i * l + c]) * inv);
  }
  return {std::move(out), true};
}

// ---------------------------------------------------------------- the driver

namespace {

struct CoreResult {
  std::vector<float> eigvals, eigvecs;
  RowStats stats;
  uint64_t k_out = 0;
};

// Estimates of the leading eigenvalues of M = A^T A from the basis q
// (n x l, not necessarily orthogonal: the LU route's is not) and the
// unshifted product z = M q: the eigenvalues of the pencil (z^T z, q^T z),
// largest first, in float32. They are the Rayleigh-Ritz values of M on the
// span of M^(1/2) q, so each one is at most the matching eigenvalue of M
// (unlike the column norms of z, which can overstate the spectrum when the
// columns of q are not orthogonal), and they sit half a step ahead of the
// Ritz values of q itself. q^T z is diagonalised and the pencil reduced on
// its well-conditioned directions; a dropped direction leaves its value at 0.
// Cost: two l x l products over the n rows and two l x l eigenproblems.
std::vector<float> ritz_estimates(const std::vector<float>& q, const std::vector<float>& z, uint64_t n, uint64_t l) {
  std::vector<double> h1(l * l, 0.0), h2(l * l, 0.0);
  for (uint64_t t = 0; t < n; ++t) {
    const float* qt = q.data() + t * l;
    const float* zt = z.data() + t * l;
    for (uint64_t i = 0; i < l; ++i) {
      const double qi = qt[i], zi = zt[i];
      double* a1 = h1.data() + i * l;
      double* a2 = h2.data() + i * l;
      for (uint64_t j = 0; j <= i; ++j) {
        const double zj = zt[j];
        a1[j] += qi * zj + zi * static_cast<double>(qt[j]);
        a2[j] += zi * zj;
      }
    }
  }
  for (uint64_t i = 0; i < l; ++i)
    for (uint64_t j = 0; j <= i; ++j) {
      h1[i * l + j] *= 0.5;
      h1[j * l + i] = h1[i * l + j];
      h2[j * l + i] = h2[i * l + j];
    }
  std::vector<float> out(l, 0.0f);
  for (uint64_t i = 0; i < l * l; ++i)
    if (!std::isfinite(h1[i]) || !std::isfinite(h2[i])) return out;  // no estimate: the shift stays
  const math::EighOutput e1 = math::symmetric_eigh_f64_row_major(h1, l, false, true);
  const double* v1 = e1.vectors->data();  // column c belongs to e1.values[c]
  double top = 0.0;
  for (uint64_t c = 0; c < l; ++c) top = std::max(top, e1.values[c]);
  if (!(top > 0.0) || std::isinf(top)) return out;
  std::vector<uint64_t> keep;
  for (uint64_t c = 0; c < l; ++c)
    if (e1.values[c] > 1e-10 * top) keep.push_back(c);
  const uint64_t r = keep.size();
  // w = V_kept diag(value^-1/2): w^T (q^T z) w = I.
  std::vector<double> w(l * r), hw(l * r, 0.0), c2(r * r);
  for (uint64_t i = 0; i < l; ++i)
    for (uint64_t a = 0; a < r; ++a) w[i * r + a] = v1[i * l + keep[a]] / std::sqrt(e1.values[keep[a]]);
  for (uint64_t i = 0; i < l; ++i)
    for (uint64_t j = 0; j < l; ++j) {
      const double hij = h2[i * l + j];
      for (uint64_t a = 0; a < r; ++a) hw[i * r + a] += hij * w[j * r + a];
    }
  for (uint64_t a = 0; a < r; ++a)
    for (uint64_t c = 0; c < r; ++c) {
      double acc = 0.0;
      for (uint64_t i = 0; i < l; ++i) acc += w[i * r + a] * hw[i * r + c];
      c2[a * r + c] = acc;
    }
  const math::EighOutput e2 = math::symmetric_eigh_f64_row_major(c2, r, false, false);
  for (uint64_t a = 0; a < r; ++a) {
    const double v = e2.values[r - 1 - a];  // the solver's order is ascending
    out[a] = std::isnan(v) ? 0.0f : static_cast<float>(v);
  }
  return out;
}

CoreResult packed_subset_run(std::span<const uint8_t> packed, uint64_t m, uint64_t b, std::span<const uint64_t> s,
                             uint64_t k, uint64_t seed, uint64_t power, uint64_t tile, float tol) {
  if (k == 0) fail(ErrKind::Runtime, "k must be > 0");
  if (!(tol > 0.0f) || std::isinf(tol)) fail(ErrKind::Runtime, "tol must be positive and finite");
  if (s.empty()) fail(ErrKind::Runtime, "sample_idx must not be empty");
  CoreResult res;
  res.stats = packed_subset_row_stats(packed, m, b, s);
  const double denom = res.stats.denom;
  if (!(denom > 0.0) || std::isinf(denom)) fail(ErrKind::Runtime, "invalid scaling denominator in packed subset RSVD");

  const uint64_t n = s.size();
  const uint64_t kk = std::min(k, n);
  const uint64_t l = std::min({n, std::max<uint64_t>(m, 1), std::max<uint64_t>(kk, 10) + 10});
  const uint64_t kout = std::min(kk, l);  // fewer rows than components: fewer components

  bool identity = true;
  for (uint64_t t = 0; t < n && identity; ++t) identity = s[t] == t;
  const PackedCentred a{packed.data(), b, nullptr, m, identity ? nullptr : s.data(), n, res.stats.maf.data(),
                        res.stats.flip.data()};
  std::vector<float> q;
  bool from_lu = false;
  uint64_t steps = power;
  if (l == n) {
    // The sketch would span the whole sample space: the identity is an exact
    // orthonormal basis of it (a Gram-Schmidt pass over a spanning sketch
    // would meet a dependent column, A having at most n - 1 independent
    // columns after centring), and no power step can improve on it.
    q.assign(n * l, 0.0f);
    for (uint64_t t = 0; t < n; ++t) q[t * l + t] = 1.0f;
    steps = 0;
  } else {
    const std::vector<float> omega = gaussian_omega_f32(m, l, seed);
    q = qr_normalize_mgs(at_m(a, omega, l, tile), n, l).first;
  }

  // The shift alpha of A^T A - alpha I damps the bottom of the spectrum
  // against the top. It is half the smallest of the l Rayleigh-Ritz
  // estimates, which are never above the eigenvalue they estimate: the shift
  // stays at or below half the l-th eigenvalue, where every wanted component
  // still outgrows the bottom of the spectrum, however many steps run. It
  // never decreases. The convergence test follows the column norms of the
  // shifted iterate, which move with the basis itself.
  float alpha = 0.0f;
  std::vector<float> est(l, 0.0f), e(l);
  for (uint64_t it = 0; it < steps; ++it) {
    check_interrupt();
    const std::vector<float> bm = a_m(a, q, l);
    std::vector<float> z = at_m(a, bm, l, tile);
    const float half = ritz_estimates(q, z, n, l)[l - 1] * 0.5f;
    if (alpha < half) alpha = half;
    for (uint64_t t = 0; t < n; ++t)
      for (uint64_t j = 0; j < l; ++j) z[t * l + j] = z[t * l + j] - q[t * l + j] * alpha;
    for (uint64_t j = 0; j < l; ++j) {
      double ss = 0.0;
      for (uint64_t t = 0; t < n; ++t) ss += static_cast<double>(z[t * l + j]) * static_cast<double>(z[t * l + j]);
      e[j] = static_cast<float>(std::sqrt(std::max(ss, 0.0)));
    }
    std::stable_sort(e.begin(), e.end(), [](float x, float y) {
      auto key = [](float v) {
        int32_t k = std::bit_cast<int32_t>(v);
        return k < 0 ? k ^ INT32_MAX : k;
      };
      return key(x) > key(y);
    });
    if (it + 1 < steps) {
      auto [basis, lu] = lu_normalize_with_qr_fallback(z, n, l);
      q = std::move(basis);
      from_lu = lu;
    } else {
      q = qr_normalize_mgs(z, n, l).first;
      from_lu = false;
    }
    bool stop = false;
    if (it == 0) {
      for (uint64_t j = 0; j < l; ++j) est[j] = e[j] + alpha;
    } else {
      float delta = 0.0f;
      for (uint64_t j = 0; j < kout; ++j) {
        const float cur = e[j] + alpha;
        const float rel = std::fabs(cur - est[j]) / std::max(cur, 1e-12f);
        delta = std::max(delta, rel);
      }
      for (uint64_t j = 0; j < kout; ++j) est[j] = e[j] + alpha;
      stop = delta < tol;
    }
    if (stop) break;
  }
  if (from_lu) q = qr_normalize_mgs(q, n, l).first;

  const std::vector<float> bm = a_m(a, q, l);
  const ThinSvd svd = thin_svd_f32(bm, m, l, &check_ctrl_c_between_rows, false);
  const float dprime = static_cast<float>(denom);
  res.eigvals.resize(kout);
  for (uint64_t c = 0; c < kout; ++c) res.eigvals[c] = svd.s[c] * svd.s[c] / dprime;
  res.eigvecs.assign(n * kout, 0.0f);
  for (uint64_t t = 0; t < n; ++t)
    for (uint64_t c = 0; c < kout; ++c) {
      float acc = 0.0f;
      for (uint64_t j = 0; j < l; ++j) acc = acc + q[t * l + j] * svd.v[j * l + c];
      res.eigvecs[t * kout + c] = acc;
    }
  res.k_out = kout;
  return res;
}

}  // namespace

PackedSubsetOut packed_subset(const PackedSubsetIn& in) {
  if (in.k == 0) fail(ErrKind::Runtime, "k must be > 0");
  if (in.n_samples == 0) fail(ErrKind::Runtime, "n_samples must be > 0");
  const float tol = static_cast<float>(in.tol);
  if (!(tol > 0.0f) || std::isinf(tol)) fail(ErrKind::Runtime, "tol must be positive and finite");
  packed::check_width(in.packed, in.n_samples, ErrKind::Runtime, false);
  const uint64_t b = packed::packed_row_bytes(in.n_samples);
  const uint64_t m = static_cast<uint64_t>(in.packed.shape[0]);
  if (m == 0) fail(ErrKind::Runtime, "packed matrix has zero SNP rows");
  std::vector<uint64_t> s;
  if (in.sample_indices) {
    const std::span<const int64_t> idx = in.sample_indices->span();  // TypeError when strided
    s = index_list_from_array(idx, in.n_samples, "sample_indices");
    if (s.empty()) fail(ErrKind::Runtime, "sample_indices must not be empty");
  } else {
    s.resize(in.n_samples);
    for (uint64_t i = 0; i < in.n_samples; ++i) s[i] = i;
  }
  const Contig<uint8_t, 2> bytes(in.packed);
  const uint64_t tile = rsvd_tile_rows();

  CoreResult r = packed_subset_run(bytes.span(), m, b, s, in.k, in.seed, in.power, tile, tol);
  const int64_t n = static_cast<int64_t>(s.size()), kout = static_cast<int64_t>(r.k_out);
  PackedSubsetOut out;
  out.eigvals = OwnedArray<float>::from_vector(r.eigvals);
  out.eigvecs = OwnedArray<float>::uninit({n, kout});
  if (!r.eigvecs.empty()) std::memcpy(out.eigvecs.data(), r.eigvecs.data(), r.eigvecs.size() * sizeof(float));
  out.row_maf = OwnedArray<float>::from_vector(r.stats.maf);
  out.row_flip = OwnedArray<bool>::uninit({static_cast<int64_t>(m)});
  for (uint64_t i = 0; i < m; ++i) out.row_flip[i] = r.stats.flip[i] != 0;
  return out;
}

}  // namespace kp::rsvd
