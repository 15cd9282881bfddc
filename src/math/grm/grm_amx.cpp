// Tile-matrix (AMX-BF16) rank-k updates of a relationship matrix; see the
// header for the decomposition.
#include "math/grm/grm_amx.hpp"

#include <immintrin.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "core/cpu.hpp"

namespace kp::grm::amx {

namespace {

constexpr uint64_t kSub = 256;    // columns of the bands of C kept in a local float32 buffer
constexpr uint64_t kBand = 1280;  // most rows of those bands
constexpr uint64_t kChunk = 128;  // columns of the inner dimension per panel (a multiple of 32)
constexpr uint8_t kZeroCode = 3;  // code of a zero value
constexpr uint64_t kDenseZeroRatio = 32;  // rows with at least one zero in 32 get a zero column

std::atomic<bool> g_enabled{true};
std::atomic<bool> g_emulate{false};

int probe_level(const cpu::Features& f) {
  if (!(f.avx512f && f.avx512bw && f.avx512vl)) return 0;
  if (!(f.amx_bf16 && f.amx_tile)) return 1;
  // Linux hands out the tile data state only on request (ARCH_REQ_XCOMP_PERM,
  // XFEATURE_XTILEDATA); the grant holds for the whole process.
  constexpr long kReqXcompPerm = 0x1023;
  constexpr long kXtileData = 18;
  return syscall(SYS_arch_prctl, kReqXcompPerm, kXtileData) == 0 ? 2 : 1;
}

cpu::FamilyLevel g_level("grm_tiles", probe_level, 2);

// The tile products run on the unit (else through the emulation).
bool on_unit() { return g_level.get() >= 2 && !g_emulate.load(std::memory_order_relaxed); }
// The preparation kernels run with AVX-512 (else portable).
bool vector_prepare() { return g_level.get() >= 1; }

uint16_t bf16_bits(float v) {
  uint32_t u;
  std::memcpy(&u, &v, 4);
  u += 0x7FFFu + ((u >> 16) & 1u);  // round to nearest even
  return static_cast<uint16_t>(u >> 16);
}

float bf16_value(uint16_t h) {
  uint32_t u = static_cast<uint32_t>(h) << 16;
  float v;
  std::memcpy(&v, &u, 4);
  return v;
}

// v as the sum of three bfloat16 parts (exact for normal float32 values).
void split3(float v, uint16_t out[3]) {
  for (int s = 0; s < 3; ++s) {
    out[s] = bf16_bits(v);
    v -= bf16_value(out[s]);
  }
}

struct RowShape {
  // x = alpha + beta * (e - 1) + gamma * z: alpha the midpoint of the outer
  // levels, so that the right factors e - 1 are -1, 0, 1 and the sums on
  // the tiles stay small.
  double alpha = 0.0;
  float beta = 0.0f, level[3] = {0.0f, 0.0f, 0.0f};
  uint64_t zeros = 0;  // values equal to 0
  bool has_e = false, has_z = false, ok = true;
};

// The levels of a row whose non-zero values lie in [lo, hi] (both finite):
// alpha, beta, the outer levels and the middle one, which must lie at the
// midpoint (to rounding) and be the only other value. False (s.ok cleared)
// when the row does not have that shape.
bool row_levels(const float* x, uint64_t n, float lo, float hi, RowShape& s, float& mid) {
  if (!std::isfinite(lo) || !std::isfinite(hi)) {
    s.ok = false;
    return false;
  }
  s.alpha = 0.5 * (static_cast<double>(lo) + static_cast<double>(hi));
  s.beta = (hi - lo) * 0.5f;
  s.level[0] = lo;
  s.level[2] = hi;
  if (!(std::isfinite(s.beta) && s.beta >= 0.0f)) {
    s.ok = false;
    return false;
  }
  // The middle level: the first value that is none of 0, lo, hi; it must lie
  // at the midpoint (to rounding), and every other such value must equal it.
  if (s.beta > 0.0f) {
    for (uint64_t b = 0; b < n; ++b) {
      const float v = x[b];
      if (v != 0.0f && v != lo && v != hi) {
        mid = v;
        break;
      }
    }
    if (mid == mid) {
      if (!(std::fabs((mid - lo) / s.beta - 1.0f) <= 1e-3f)) {
        s.ok = false;
        return false;
      }
      s.level[1] = mid;
    }
  }
  return true;
}

// Codes of one row (0, 1, 2 for the levels lo, mid, hi, that is e + 1; 3 for
// a zero value) and its shape.
__attribute__((target("avx512f,avx512bw,avx512vl"))) RowShape analyse_row_avx512(const float* x, uint64_t n,
                                                                                 uint8_t* codes) {
  RowShape s;
  const __m512 inf = _mm512_set1_ps(std::numeric_limits<float>::infinity());
  const __m512 zero = _mm512_setzero_ps();
  __m512 vlo = inf, vhi = _mm512_sub_ps(zero, inf);
  for (uint64_t b = 0; b < n; b += 16) {
    const __mmask16 m = n - b >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (n - b)) - 1u);
    const __m512 v = _mm512_maskz_loadu_ps(m, x + b);
    const __mmask16 z = _mm512_mask_cmp_ps_mask(m, v, zero, _CMP_EQ_OQ);
    s.zeros += static_cast<uint64_t>(__builtin_popcount(z));
    const __mmask16 keep = m & static_cast<__mmask16>(~z);
    vlo = _mm512_mask_min_ps(vlo, keep, vlo, v);
    vhi = _mm512_mask_max_ps(vhi, keep, vhi, v);
  }
  const float lo = _mm512_reduce_min_ps(vlo), hi = _mm512_reduce_max_ps(vhi);
  if (!(lo <= hi)) {  // every value zero (or not a number)
    for (uint64_t b = 0; b < n; ++b) {
      if (x[b] != 0.0f) s.ok = false;
      codes[b] = kZeroCode;
    }
    return s;
  }
  float mid = std::numeric_limits<float>::quiet_NaN();
  if (!row_levels(x, n, lo, hi, s, mid)) return s;
  const __m512 vl = _mm512_set1_ps(lo), vm = _mm512_set1_ps(mid), vh = _mm512_set1_ps(hi);
  const __m512i one = _mm512_set1_epi32(1), two = _mm512_set1_epi32(2), three = _mm512_set1_epi32(kZeroCode);
  for (uint64_t b = 0; b < n; b += 16) {
    const __mmask16 m = n - b >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (n - b)) - 1u);
    const __m512 v = _mm512_maskz_loadu_ps(m, x + b);
    const __mmask16 z = _mm512_mask_cmp_ps_mask(m, v, zero, _CMP_EQ_OQ);
    const __mmask16 l = _mm512_mask_cmp_ps_mask(m, v, vl, _CMP_EQ_OQ);
    const __mmask16 md = _mm512_mask_cmp_ps_mask(m, v, vm, _CMP_EQ_OQ);
    const __mmask16 h = _mm512_mask_cmp_ps_mask(m, v, vh, _CMP_EQ_OQ);
    if ((z | l | md | h) != m) {
      s.ok = false;
      return s;
    }
    __m512i c = _mm512_setzero_si512();
    c = _mm512_mask_mov_epi32(c, md, one);
    c = _mm512_mask_mov_epi32(c, h, two);
    c = _mm512_mask_mov_epi32(c, z, three);
    _mm512_mask_cvtepi32_storeu_epi8(codes + b, m, c);
  }
  s.has_e = s.beta > 0.0f;
  s.has_z = s.zeros != 0 && s.alpha != 0.0;
  return s;
}

// The same analysis, value by value.
RowShape analyse_row_portable(const float* x, uint64_t n, uint8_t* codes) {
  RowShape s;
  float lo = std::numeric_limits<float>::infinity(), hi = -lo;
  for (uint64_t b = 0; b < n; ++b) {
    const float v = x[b];
    if (v == 0.0f) {
      ++s.zeros;
    } else if (v != v) {  // not a number: the row does not have the shape
      s.ok = false;
      return s;
    } else {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  if (!(lo <= hi)) {  // every value zero
    std::fill_n(codes, n, kZeroCode);
    return s;
  }
  float mid = std::numeric_limits<float>::quiet_NaN();
  if (!row_levels(x, n, lo, hi, s, mid)) return s;
  for (uint64_t b = 0; b < n; ++b) {
    const float v = x[b];
    if (v == 0.0f)
      codes[b] = kZeroCode;
    else if (v == hi)
      codes[b] = 2;
    else if (v == mid)
      codes[b] = 1;
    else if (v == lo)
      codes[b] = 0;
    else {
      s.ok = false;
      return s;
    }
  }
  s.has_e = s.beta > 0.0f;
  s.has_z = s.zeros != 0 && s.alpha != 0.0;
  return s;
}

// 64-byte aligned scratch of one thread.
struct AlignedFree {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Scratch = std::unique_ptr<T[], AlignedFree>;
template <class T>
T* thread_buffer(Scratch<T>& slot, size_t count) {
  if (!slot) {
    void* p = std::aligned_alloc(64, (count * sizeof(T) + 63) / 64 * 64);
    if (!p) throw std::bad_alloc();
    slot.reset(static_cast<T*>(p));
  }
  return slot.get();
}

struct TileConfig {
  uint8_t palette = 1, start_row = 0;
  uint8_t reserved[14] = {};
  uint16_t colsb[16] = {};
  uint8_t rows[16] = {};
};

}  // namespace

struct Block {
  uint64_t n = 0, n_pad = 0, k = 0;
  uint64_t cols = 0, kp = 0;          // columns used, and padded to a multiple of 32
  std::vector<uint8_t> codes;         // k x n
  std::vector<uint32_t> col_row;      // kp: source row of each column
  std::vector<uint16_t> col_table;    // kp x 16: [part s][code c] left value, s < 3, c < 4
  // Right factors (e - 1 or z) in bfloat16 per chunk of kChunk columns:
  // element (a, col) at ((col / kChunk) * n_pad + a) * kChunk + col % kChunk.
  std::vector<uint16_t> apanel;
  std::vector<float> r;               // n_pad: sum over rows of x_b alpha
  // Zero values of rows with few of them, taken one by one instead of as a
  // column: for sample a, the rows zero_rows[zero_start[a] .. zero_start[a+1])
  // each add zero_value[row][code of b] (= x_b * gamma) to (a, b).
  std::vector<uint64_t> zero_start;
  std::vector<uint32_t> zero_rows;
  std::vector<float> zero_value;  // k x 4
};

void BlockDeleter::operator()(Block* b) const { delete b; }

bool available() {
  return g_enabled.load(std::memory_order_relaxed) && (g_emulate.load(std::memory_order_relaxed) || g_level.get() >= 2);
}

bool set_enabled(bool on) { return g_enabled.exchange(on); }

bool set_emulation(bool on) { return g_emulate.exchange(on); }

namespace {

// Right factors of samples [s0, s0 + ns), ns <= 16, for every column into
// the panel: 16 columns at a time, the codes of each column mapped to an
// index (0: 0, 1: 1, 2: -1) by its kind (e - 1, zero, padding), the 16 x 16
// bytes transposed, each sample's 16 indices widened to bfloat16.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void transpose_right_factors_avx512(Block& b,
                                                                                        const uint8_t* col_zero,
                                                                                        uint64_t s0, uint64_t ns) {
  const __m128i map[3] = {_mm_setr_epi8(2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0),
                          _mm_setr_epi8(0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), _mm_setzero_si128()};
  const __m256i lut = _mm256_setr_epi16(0, 0x3F80, static_cast<short>(0xBF80), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const __mmask16 m = static_cast<__mmask16>(ns >= 16 ? 0xFFFF : (1u << ns) - 1u);
  for (uint64_t c0 = 0; c0 < b.cols; c0 += 16) {
    __m128i r[16];
    for (uint64_t t = 0; t < 16; ++t) {
      const uint64_t col = c0 + t;
      if (col >= b.cols) {
        r[t] = _mm_setzero_si128();
        continue;
      }
      const uint8_t* src = b.codes.data() + static_cast<uint64_t>(b.col_row[col]) * b.n + s0;
      r[t] = _mm_shuffle_epi8(map[col_zero[col]], _mm_maskz_loadu_epi8(m, src));
    }
    // 16 x 16 byte transpose.
    __m128i u[16], v[16];
    for (int i = 0; i < 8; ++i) {
      u[2 * i] = _mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
      u[2 * i + 1] = _mm_unpackhi_epi8(r[2 * i], r[2 * i + 1]);
    }
    for (int i = 0; i < 4; ++i)
      for (int h = 0; h < 2; ++h) {
        v[4 * i + h] = _mm_unpacklo_epi16(u[4 * i + h], u[4 * i + h + 2]);
        v[4 * i + h + 2] = _mm_unpackhi_epi16(u[4 * i + h], u[4 * i + h + 2]);
      }
    for (int i = 0; i < 2; ++i)
      for (int h = 0; h < 4; ++h) {
        u[8 * i + h] = _mm_unpacklo_epi32(v[8 * i + h], v[8 * i + h + 4]);
        u[8 * i + h + 4] = _mm_unpackhi_epi32(v[8 * i + h], v[8 * i + h + 4]);
      }
    for (int h = 0; h < 8; ++h) {
      v[h] = _mm_unpacklo_epi64(u[h], u[h + 8]);
      v[h + 8] = _mm_unpackhi_epi64(u[h], u[h + 8]);
    }
    // v[p] now holds sample q(p) with q the bit pattern of the stages.
    uint16_t* base = b.apanel.data() + ((c0 / kChunk) * b.n_pad + s0) * kChunk + c0 % kChunk;
    for (int p = 0; p < 16; ++p) {
      const int q = ((p & 1) << 3) | ((p & 2) << 1) | ((p & 4) >> 1) | ((p & 8) >> 3);
      if (static_cast<uint64_t>(q) >= ns) continue;
      const __m256i w = _mm256_permutexvar_epi16(_mm256_cvtepu8_epi16(v[p]), lut);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(base + static_cast<uint64_t>(q) * kChunk), w);
    }
  }
}

// The same, value by value.
void transpose_right_factors_portable(Block& b, const uint8_t* col_zero, uint64_t s0, uint64_t ns) {
  constexpr uint16_t kPlusOne = 0x3F80, kMinusOne = 0xBF80;
  for (uint64_t col = 0; col < b.cols; ++col) {
    const uint8_t* src = b.codes.data() + static_cast<uint64_t>(b.col_row[col]) * b.n + s0;
    uint16_t* dst = b.apanel.data() + ((col / kChunk) * b.n_pad + s0) * kChunk + col % kChunk;
    for (uint64_t q = 0; q < ns; ++q) {
      const uint8_t code = src[q];
      uint16_t v = 0;
      if (col_zero[col] == 0)
        v = code == 0 ? kMinusOne : code == 2 ? kPlusOne : 0;  // e - 1
      else if (col_zero[col] == 1)
        v = code == kZeroCode ? kPlusOne : 0;  // z
      dst[q * kChunk] = v;
    }
  }
}

// For samples [a0, a0 + na), na <= 64: the rank-one terms r (from the
// codes and the rows' tables of x * alpha), and the sparse zero rows of each
// sample in order (rows appended sample by sample; counts[i] per sample).
__attribute__((target("avx512f,avx512bw,avx512vl"))) void scan_part_avx512(Block& b, const std::vector<double>& xalpha,
                                                                          const std::vector<uint32_t>& sparse_rows,
                                                                          uint64_t a0, uint64_t na,
                                                                          std::vector<uint32_t>& rows,
                                                                          uint64_t* counts) {
  const __mmask64 m = na >= 64 ? ~__mmask64{0} : ((__mmask64{1} << na) - 1);
  __m512d acc[8];
  for (int v = 0; v < 8; ++v) acc[v] = _mm512_setzero_pd();
  for (uint64_t j = 0; j < b.k; ++j) {
    const double* t = &xalpha[j * 4];
    if (t[0] == 0.0 && t[1] == 0.0 && t[2] == 0.0) continue;
    const __m512d table = _mm512_castpd256_pd512(_mm256_loadu_pd(t));
    const __m512i codes = _mm512_maskz_loadu_epi8(m, b.codes.data() + j * b.n + a0);
    alignas(64) uint8_t c64[64];
    _mm512_store_si512(c64, codes);
    for (int v = 0; v < 8; ++v) {
      const __m512i idx = _mm512_cvtepu8_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c64 + 8 * v)));
      acc[v] = _mm512_add_pd(acc[v], _mm512_permutexvar_pd(idx, table));
    }
  }
  alignas(64) double r[64];
  for (int v = 0; v < 8; ++v) _mm512_store_pd(r + 8 * v, acc[v]);
  for (uint64_t i = 0; i < na; ++i) b.r[a0 + i] = static_cast<float>(r[i]);
  if (sparse_rows.empty()) return;
  // Zero positions: a first pass counts, a second writes rows sample by sample.
  const __m512i zero_code = _mm512_set1_epi8(static_cast<char>(kZeroCode));
  const uint8_t* part = b.codes.data() + a0;
  for (uint64_t i = 0; i < na; ++i) counts[i] = 0;
  for (uint32_t j : sparse_rows) {
    uint64_t hits = _mm512_mask_cmpeq_epi8_mask(m, _mm512_maskz_loadu_epi8(m, part + j * b.n), zero_code);
    for (; hits; hits &= hits - 1) ++counts[__builtin_ctzll(hits)];
  }
  uint64_t offset[64];
  uint64_t total = 0;
  for (uint64_t i = 0; i < na; ++i) {
    offset[i] = total;
    total += counts[i];
  }
  rows.resize(total);
  for (uint32_t j : sparse_rows) {
    uint64_t hits = _mm512_mask_cmpeq_epi8_mask(m, _mm512_maskz_loadu_epi8(m, part + j * b.n), zero_code);
    for (; hits; hits &= hits - 1) rows[offset[__builtin_ctzll(hits)]++] = j;
  }
}

// The same, sample by sample.
void scan_part_portable(Block& b, const std::vector<double>& xalpha, const std::vector<uint32_t>& sparse_rows,
                        uint64_t a0, uint64_t na, std::vector<uint32_t>& rows, uint64_t* counts) {
  double r[64] = {};
  for (uint64_t j = 0; j < b.k; ++j) {
    const double* t = &xalpha[j * 4];
    if (t[0] == 0.0 && t[1] == 0.0 && t[2] == 0.0) continue;
    const uint8_t* codes = b.codes.data() + j * b.n + a0;
    for (uint64_t i = 0; i < na; ++i) r[i] = r[i] + t[codes[i]];
  }
  for (uint64_t i = 0; i < na; ++i) b.r[a0 + i] = static_cast<float>(r[i]);
  if (sparse_rows.empty()) return;
  const uint8_t* part = b.codes.data() + a0;
  for (uint64_t i = 0; i < na; ++i) counts[i] = 0;
  for (uint32_t j : sparse_rows)
    for (uint64_t i = 0; i < na; ++i) counts[i] += part[j * b.n + i] == kZeroCode;
  uint64_t offset[64];
  uint64_t total = 0;
  for (uint64_t i = 0; i < na; ++i) {
    offset[i] = total;
    total += counts[i];
  }
  rows.resize(total);
  for (uint32_t j : sparse_rows)
    for (uint64_t i = 0; i < na; ++i)
      if (part[j * b.n + i] == kZeroCode) rows[offset[i]++] = j;
}

}  // namespace

BlockPtr prepare(std::span<const float> block, uint64_t k, uint64_t n, Runner& runner) {
  if (n == 0 || block.size() < k * n || n > std::numeric_limits<uint32_t>::max()) return nullptr;
  BlockPtr out(new Block);
  Block& b = *out;
  b.n = n;
  b.n_pad = (n + 31) / 32 * 32;
  b.k = k;
  b.codes.resize(k * n);
  const bool vector = vector_prepare();
  std::vector<RowShape> shape(k);
  constexpr uint64_t kRowsPerPart = 16;
  runner.run((k + kRowsPerPart - 1) / kRowsPerPart, [&](uint64_t part) {
    const uint64_t j1 = std::min(k, (part + 1) * kRowsPerPart);
    for (uint64_t j = part * kRowsPerPart; j < j1; ++j) {
      shape[j] = vector ? analyse_row_avx512(block.data() + j * n, n, b.codes.data() + j * n)
                        : analyse_row_portable(block.data() + j * n, n, b.codes.data() + j * n);
    }
  });
  for (const RowShape& s : shape)
    if (!s.ok) return nullptr;

  // Columns: the e columns of the rows, then a zero column for each row with
  // many zero values (one in 32 or more); the other zero values go one by one.
  std::vector<uint8_t> col_zero;
  for (uint64_t j = 0; j < k; ++j)
    if (shape[j].has_e) {
      b.col_row.push_back(static_cast<uint32_t>(j));
      col_zero.push_back(0);
    }
  b.zero_value.assign(k * 4, 0.0f);
  std::vector<uint32_t> sparse_rows;
  for (uint64_t j = 0; j < k; ++j) {
    if (!shape[j].has_z) continue;
    if (shape[j].zeros * kDenseZeroRatio >= n) {
      b.col_row.push_back(static_cast<uint32_t>(j));
      col_zero.push_back(1);
    } else {
      sparse_rows.push_back(static_cast<uint32_t>(j));
      const float gamma = static_cast<float>(-shape[j].alpha);
      for (int c = 0; c < 3; ++c) b.zero_value[j * 4 + c] = shape[j].level[c] * gamma;
    }
  }
  b.cols = b.col_row.size();
  b.kp = (b.cols + 31) / 32 * 32;
  b.col_row.resize(b.kp, 0);
  col_zero.resize(b.kp, 2);  // padding: left value 0
  b.col_table.assign(b.kp * 16, 0);
  for (uint64_t col = 0; col < b.cols; ++col) {
    const RowShape& s = shape[b.col_row[col]];
    const float factor = col_zero[col] ? static_cast<float>(-s.alpha) : s.beta;
    for (int c = 0; c < 3; ++c) {
      uint16_t parts[3];
      split3(s.level[c] * factor, parts);
      for (int p = 0; p < 3; ++p) b.col_table[col * 16 + 4 * p + c] = parts[p];
    }
  }

  // Right factors per sample (transposed 16 x 16 at a time), the rank-one
  // terms and the single zero values of each sample.
  const uint64_t chunks = (b.kp + kChunk - 1) / kChunk;
  b.apanel.assign(chunks * b.n_pad * kChunk, 0);
  b.r.assign(b.n_pad, 0.0f);
  constexpr uint64_t kSamplesPerPart = 64;
  const uint64_t parts = (n + kSamplesPerPart - 1) / kSamplesPerPart;
  // Per row, x * alpha by code (the rank-one terms).
  std::vector<double> shape_alpha(k * 4, 0.0);
  for (uint64_t j = 0; j < k; ++j)
    for (int c = 0; c < 3; ++c) shape_alpha[j * 4 + c] = static_cast<double>(shape[j].level[c]) * shape[j].alpha;
  std::vector<std::vector<uint32_t>> part_rows(parts);  // zero rows of the part's samples, sample by sample
  std::vector<uint64_t> zero_count(n, 0);
  runner.run(parts, [&](uint64_t part) {
    const uint64_t a0 = part * kSamplesPerPart, na = std::min(n, a0 + kSamplesPerPart) - a0;
    if (vector) {
      scan_part_avx512(b, shape_alpha, sparse_rows, a0, na, part_rows[part], zero_count.data() + a0);
      for (uint64_t s0 = a0; s0 < a0 + na; s0 += 16)
        transpose_right_factors_avx512(b, col_zero.data(), s0, std::min<uint64_t>(16, a0 + na - s0));
    } else {
      scan_part_portable(b, shape_alpha, sparse_rows, a0, na, part_rows[part], zero_count.data() + a0);
      transpose_right_factors_portable(b, col_zero.data(), a0, na);
    }
  });
  b.zero_start.assign(n + 1, 0);
  for (uint64_t a = 0; a < n; ++a) b.zero_start[a + 1] = b.zero_start[a] + zero_count[a];
  b.zero_rows.resize(b.zero_start[n]);
  runner.run(parts, [&](uint64_t part) {
    const uint64_t a0 = part * kSamplesPerPart;
    std::copy(part_rows[part].begin(), part_rows[part].end(), b.zero_rows.begin() + b.zero_start[a0]);
  });
  return out;
}

namespace {

// Sixteen codes of column `col` from sample s0 (code 3 past the last sample).
__attribute__((target("avx512f,avx512bw,avx512vl"))) inline __m128i load_codes(const Block& b, uint64_t col,
                                                                              uint64_t s0) {
  const uint8_t* row = b.codes.data() + static_cast<uint64_t>(b.col_row[col]) * b.n;
  if (s0 + 16 <= b.n) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + s0));
  const uint64_t have = s0 < b.n ? b.n - s0 : 0;
  const __mmask16 m = static_cast<__mmask16>((1u << have) - 1u);
  return _mm_mask_blend_epi8(m, _mm_set1_epi8(kZeroCode), _mm_maskz_loadu_epi8(m, row + s0));
}

// Left-factor panel for samples [s0, s0 + cols32) and columns [k0, k0 + kc):
// per group of 16 samples, per 32 columns, per part, one 16 x 32 tile in
// pair-interleaved order (row p holds columns 2p and 2p + 1 of each sample).
__attribute__((target("avx512f,avx512bw,avx512vl"))) void build_b_panel(const Block& b, uint64_t s0, uint64_t cols32,
                                                                        uint64_t k0, uint64_t kc, uint16_t* panel) {
  const uint64_t chunks = kChunk / 32;
  const __m512i second = _mm512_set1_epi32(16 << 16);  // odd words: the second column's table
  const __m512i part_step = _mm512_set1_epi16(4);
  for (uint64_t g = 0; g < cols32 / 16; ++g) {
    const uint64_t first = s0 + 16 * g;
    for (uint64_t kk = 0; kk < kc / 32; ++kk) {
      uint16_t* tile = panel + ((g * chunks + kk) * 3) * 512;
      for (uint64_t p = 0; p < 16; ++p) {
        const uint64_t c0 = k0 + 32 * kk + 2 * p, c1 = c0 + 1;
        const __m128i x0 = load_codes(b, c0, first), x1 = load_codes(b, c1, first);
        const __m256i pairs = _mm256_set_m128i(_mm_unpackhi_epi8(x0, x1), _mm_unpacklo_epi8(x0, x1));
        __m512i idx = _mm512_add_epi16(_mm512_cvtepu8_epi16(pairs), second);
        const __m512i table = _mm512_inserti64x4(
            _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(&b.col_table[c0 * 16]))),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&b.col_table[c1 * 16])), 1);
        for (int s = 0; s < 3; ++s) {
          _mm512_store_si512(tile + s * 512 + p * 32, _mm512_permutexvar_epi16(idx, table));
          idx = _mm512_add_epi16(idx, part_step);
        }
      }
    }
  }
}

constexpr TileConfig make_tile_config() {
  TileConfig cfg;
  for (int t = 0; t < 8; ++t) {
    cfg.rows[t] = 16;
    cfg.colsb[t] = 64;
  }
  return cfg;
}

// Eight tiles of 16 rows x 64 bytes. Kept in static memory: the compiler does
// not see the configuration instruction read the whole structure, and drops
// stores into a stack copy.
alignas(64) constexpr TileConfig kTileConfig = make_tile_config();

__attribute__((target("amx-tile,amx-bf16"))) void load_tile_config() { _tile_loadconfig(&kTileConfig); }

__attribute__((target("amx-tile,amx-bf16"))) void release_tiles() { _tile_release(); }

// clocal (stride kSub) += right factors of samples [sa, sa + rows32) times
// the left panel of samples [sb, sb + cols32), columns [k0, k0 + kc); only
// micro-blocks touching the lower triangle.
__attribute__((target("amx-tile,amx-bf16"))) void multiply(const Block& b, const uint16_t* bpanel, float* clocal,
                                                           uint64_t sa, uint64_t rows32, uint64_t sb, uint64_t cols32,
                                                           uint64_t k0, uint64_t kc) {
  const uint64_t chunks = kChunk / 32;
  const bool first = k0 == 0;
  const uint16_t* panel = b.apanel.data() + (k0 / kChunk) * b.n_pad * kChunk;
  for (uint64_t ma = 0; ma < rows32; ma += 32) {
    if (sa + ma + 31 < sb) continue;
    const uint16_t* a0 = panel + (sa + ma) * kChunk;
    const uint16_t* a1 = a0 + 16 * kChunk;
    for (uint64_t mb = 0; mb < cols32; mb += 32) {
      if (sb + mb > sa + ma + 31) break;
      float* c00 = clocal + ma * kSub + mb;
      if (first) {
        _tile_zero(0);
        _tile_zero(1);
        _tile_zero(2);
        _tile_zero(3);
      } else {
        _tile_loadd(0, c00, kSub * 4);
        _tile_loadd(1, c00 + 16, kSub * 4);
        _tile_loadd(2, c00 + 16 * kSub, kSub * 4);
        _tile_loadd(3, c00 + 16 * kSub + 16, kSub * 4);
      }
      const uint64_t g0 = mb / 16;
      for (uint64_t kk = 0; kk < kc / 32; ++kk) {
        _tile_loadd(4, a0 + kk * 32, kChunk * 2);
        _tile_loadd(5, a1 + kk * 32, kChunk * 2);
        const uint16_t* b0 = bpanel + ((g0 * chunks + kk) * 3) * 512;
        const uint16_t* b1 = bpanel + (((g0 + 1) * chunks + kk) * 3) * 512;
        for (int s = 0; s < 3; ++s) {
          _tile_loadd(6, b0 + s * 512, 64);
          _tile_loadd(7, b1 + s * 512, 64);
          _tile_dpbf16ps(0, 4, 6);
          _tile_dpbf16ps(1, 4, 7);
          _tile_dpbf16ps(2, 5, 6);
          _tile_dpbf16ps(3, 5, 7);
        }
      }
      _tile_stored(0, c00, kSub * 4);
      _tile_stored(1, c00 + 16, kSub * 4);
      _tile_stored(2, c00 + 16 * kSub, kSub * 4);
      _tile_stored(3, c00 + 16 * kSub + 16, kSub * 4);
    }
  }
}

// The single zero values of sample a over columns [s0, s0 + len), len <= 256:
// out[t] += sum over the sample's sparse zero rows j of x_j(s0 + t) * gamma_j,
// from the codes and the rows' tables.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void add_zero_values_avx512(const Block& b, uint64_t a,
                                                                                uint64_t s0, uint64_t len,
                                                                                float* out) {
  const uint64_t z0 = b.zero_start[a], z1 = b.zero_start[a + 1];
  if (z0 == z1) return;
  __mmask16 mask[16];
  for (uint64_t v = 0; v < 16; ++v) {
    const uint64_t from = 16 * v;
    mask[v] = from >= len ? 0 : (len - from >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (len - from)) - 1u));
  }
  __m512 acc[16];
  for (uint64_t v = 0; v < 16; ++v) acc[v] = _mm512_setzero_ps();
  for (uint64_t z = z0; z < z1; ++z) {
    const uint32_t j = b.zero_rows[z];
    const uint8_t* codes = b.codes.data() + static_cast<uint64_t>(j) * b.n + s0;
    const __m512 table = _mm512_castps128_ps512(_mm_loadu_ps(&b.zero_value[static_cast<uint64_t>(j) * 4]));
    for (uint64_t v = 0; v < 16; ++v) {
      const __m512i idx = _mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(mask[v], codes + 16 * v));
      acc[v] = _mm512_add_ps(acc[v], _mm512_permutexvar_ps(idx, table));
    }
  }
  for (uint64_t v = 0; v < 16; ++v)
    _mm512_mask_storeu_ps(out + 16 * v, mask[v], _mm512_add_ps(_mm512_maskz_loadu_ps(mask[v], out + 16 * v), acc[v]));
}

// The same, value by value (any length).
void add_zero_values_portable(const Block& b, uint64_t a, uint64_t s0, uint64_t len, float* out) {
  const uint64_t z0 = b.zero_start[a], z1 = b.zero_start[a + 1];
  if (z0 == z1) return;
  for (uint64_t t = 0; t < len; ++t) {
    float acc = 0.0f;
    for (uint64_t z = z0; z < z1; ++z) {
      const uint64_t j = b.zero_rows[z];
      acc = acc + b.zero_value[j * 4 + b.codes[j * b.n + s0 + t]];
    }
    out[t] = out[t] + acc;
  }
}

// The tile products without the unit: per element, for each 32 columns and
// each of the three parts (one instruction of the unit), the 32 products,
// each exact (a small integer times a bfloat16 value), summed exactly in
// float64 and added to the float32 sum with one rounding. A product with a
// zero right factor adds a zero to a sum that is never -0, so it is
// skipped. The unit orders the sums inside one instruction its own way; the
// two agree to float32 rounding.
void accumulate_tile_emulated(const Block& b, float* c, uint64_t n, uint64_t row0, uint64_t rows, uint64_t col0,
                              uint64_t cols, bool accumulate) {
  const bool vector = vector_prepare();
  std::vector<float> left(b.kp * 12);
  for (uint64_t i = 0; i < left.size(); ++i) left[i] = bf16_value(b.col_table[(i / 12) * 16 + i % 12]);
  std::vector<float> acc(cols);
  std::vector<double> step(cols);
  for (uint64_t a = row0; a < row0 + rows; ++a) {
    if (a < col0) continue;
    const uint64_t len = std::min(col0 + cols, a + 1) - col0;
    std::fill_n(acc.data(), len, 0.0f);
    for (uint64_t g = 0; g < b.kp; g += 32) {
      const uint16_t* right = b.apanel.data() + ((g / kChunk) * b.n_pad + a) * kChunk + g % kChunk;
      for (uint64_t part = 0; part < 3; ++part) {
        bool any = false;
        for (uint64_t t = 0; t < 32; ++t) {
          const float x = bf16_value(right[t]);
          if (x == 0.0f) continue;
          if (!any) std::fill_n(step.data(), len, 0.0);
          any = true;
          const uint64_t col = g + t;
          const float* tab = left.data() + col * 12 + 4 * part;
          const uint8_t* codes = b.codes.data() + static_cast<uint64_t>(b.col_row[col]) * b.n + col0;
          for (uint64_t j = 0; j < len; ++j) step[j] = step[j] + static_cast<double>(x * tab[codes[j]]);
        }
        if (any)
          for (uint64_t j = 0; j < len; ++j) acc[j] = static_cast<float>(static_cast<double>(acc[j]) + step[j]);
      }
    }
    for (uint64_t s0 = 0; s0 < len; s0 += kSub) {
      const uint64_t piece = std::min(kSub, len - s0);
      if (vector)
        add_zero_values_avx512(b, a, col0 + s0, piece, acc.data() + s0);
      else
        add_zero_values_portable(b, a, col0 + s0, piece, acc.data() + s0);
    }
    const float* r = b.r.data() + col0;
    float* dst = c + a * n + col0;
    if (accumulate)
      for (uint64_t j = 0; j < len; ++j) dst[j] += acc[j] + r[j];
    else
      for (uint64_t j = 0; j < len; ++j) dst[j] = acc[j] + r[j];
  }
}

// The tile products on the unit.
void accumulate_tile_unit(const Block& b, float* c, uint64_t n, uint64_t row0, uint64_t rows, uint64_t col0,
                          uint64_t cols, bool accumulate) {
  thread_local Scratch<uint16_t> b_slot;
  thread_local Scratch<float> c_slot;
  uint16_t* bpanel = thread_buffer(b_slot, (kSub / 16) * (kChunk / 32) * 3 * 512);
  float* clocal = thread_buffer(c_slot, kBand * kSub);
  if (b.kp > 0) load_tile_config();
  const uint64_t bands = (rows + kBand - 1) / kBand;
  const uint64_t band = (rows + bands - 1) / bands;
  for (uint64_t sa = row0; sa < row0 + rows; sa += band) {
    const uint64_t ra = std::min(band, row0 + rows - sa), ra32 = (ra + 31) / 32 * 32;
    for (uint64_t sb = col0; sb < col0 + cols && sb <= sa + ra - 1; sb += kSub) {
      const uint64_t rb = std::min(kSub, col0 + cols - sb), rb32 = (rb + 31) / 32 * 32;
      const uint64_t first = sb > sa ? (sb - sa) / 32 * 32 : 0;  // rows above first have no element here
      if (b.kp == 0)
        for (uint64_t i = first; i < ra32; ++i) std::fill_n(clocal + i * kSub, rb32, 0.0f);
      for (uint64_t k0 = 0; k0 < b.kp; k0 += kChunk) {
        const uint64_t kc = std::min(kChunk, b.kp - k0);
        build_b_panel(b, sb, rb32, k0, kc, bpanel);
        multiply(b, bpanel, clocal, sa, ra32, sb, rb32, k0, kc);
      }
      const float* r = b.r.data() + sb;
      for (uint64_t i = first; i < ra; ++i) {
        const uint64_t a = sa + i;
        if (a < sb) continue;
        const uint64_t end = std::min(rb, a - sb + 1);
        float* src = clocal + i * kSub;
        add_zero_values_avx512(b, a, sb, end, src);
        float* dst = c + a * n + sb;
        if (accumulate)
          for (uint64_t t = 0; t < end; ++t) dst[t] += src[t] + r[t];
        else
          for (uint64_t t = 0; t < end; ++t) dst[t] = src[t] + r[t];
      }
    }
  }
  if (b.kp > 0) release_tiles();
}

}  // namespace

void accumulate_tile(const Block& b, float* c, uint64_t n, uint64_t row0, uint64_t rows, uint64_t col0,
                     uint64_t cols, bool accumulate) {
  if (on_unit())
    accumulate_tile_unit(b, c, n, row0, rows, col0, cols, accumulate);
  else
    accumulate_tile_emulated(b, c, n, row0, rows, col0, cols, accumulate);
}

}  // namespace kp::grm::amx
