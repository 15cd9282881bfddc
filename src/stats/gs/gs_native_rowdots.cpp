// Four-lane row dot products of packed rows, several rows at a time.
#include "stats/gs/gs_native_rowdots.hpp"

#include <immintrin.h>

#include <array>

#include "core/cpu.hpp"

namespace kp::gs {

namespace {

cpu::FamilyLevel g_level("gs_row_dots", [](const cpu::Features& f) { return f.avx2 ? 1 : 0; }, 1);

using bedmath::kPackedByteCodeLanes;
using bedmath::kPackedByteCodes;

// The lanes of the rows side by side: one 4-lane accumulator per row, each
// taking its products group after group, a multiply then an add, as the
// portable form does; the rows only hide each other's add latency.
__attribute__((target("avx2"))) void row_dots_avx2(const uint8_t* const* rows, const bedmath::CodeValueTableF32* tables,
                                                   size_t n, const float* u, float* out) {
  static_assert(kRowDotGroup == 4);
  const size_t full = n / 4;
  const __m128 t0 = _mm_loadu_ps(tables[0].data()), t1 = _mm_loadu_ps(tables[1].data()),
               t2 = _mm_loadu_ps(tables[2].data()), t3 = _mm_loadu_ps(tables[3].data());
  const uint8_t *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
  const __m128i* lanes = reinterpret_cast<const __m128i*>(kPackedByteCodeLanes.data());
  __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps(), a3 = _mm_setzero_ps();
  for (size_t b = 0; b < full; ++b) {
    const __m128 v = _mm_loadu_ps(u + 4 * b);
    a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_permutevar_ps(t0, _mm_load_si128(lanes + r0[b])), v));
    a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_permutevar_ps(t1, _mm_load_si128(lanes + r1[b])), v));
    a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_permutevar_ps(t2, _mm_load_si128(lanes + r2[b])), v));
    a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_permutevar_ps(t3, _mm_load_si128(lanes + r3[b])), v));
  }
  const __m128 acc[4] = {a0, a1, a2, a3};
  for (size_t q = 0; q < 4; ++q) {
    alignas(16) float l[4];
    _mm_store_ps(l, acc[q]);
    float sum = (l[0] + l[1]) + (l[2] + l[3]);
    for (size_t i = 4 * full; i < n; ++i) sum += tables[q][kPackedByteCodes[rows[q][i / 4]][i % 4]] * u[i];
    out[q] = sum;
  }
}

}  // namespace

void row_dots_whole_f32(const uint8_t* const* rows, const bedmath::CodeValueTableF32* tables, size_t n,
                        const float* u, float* out) {
  if (g_level.get() >= 1) {
    row_dots_avx2(rows, tables, n, u, out);
    return;
  }
  const size_t full = n / 4;
  for (size_t q = 0; q < kRowDotGroup; ++q) {
    const float* t = tables[q].data();
    float l[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (size_t b = 0; b < full; ++b) {
      const std::array<uint8_t, 4>& c = kPackedByteCodes[rows[q][b]];
      for (size_t j = 0; j < 4; ++j) l[j] += t[c[j]] * u[4 * b + j];
    }
    float sum = (l[0] + l[1]) + (l[2] + l[3]);
    for (size_t i = 4 * full; i < n; ++i) sum += t[kPackedByteCodes[rows[q][i / 4]][i % 4]] * u[i];
    out[q] = sum;
  }
}

}  // namespace kp::gs
