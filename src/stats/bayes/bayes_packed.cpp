// The samplers on the packed matrix: row-block and predecode settings, the
// decode of standardised rows, the streaming row source that feeds the dense
// samplers, and the bodies of bayesa_packed, bayesb_packed, bayescpi_packed.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include "core/common.hpp"
#include "core/selection.hpp"
#include "math/bedmath.hpp"
#include "math/blas.hpp"
#include "stats/bayes/bayes.hpp"
#include "stats/gs/gs_native.hpp"
#include "stats/packed/packed_group.hpp"

namespace kp::bayes {

namespace {

constexpr uint64_t kPredecodeMaxCells = 80000000;
constexpr uint64_t kDefaultMaxMb = 768;
constexpr uint64_t kBlockBytes = 33554432;  // 32 MiB of float64 per block
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}

gs::StandardizedRows standardized_rows(const PackedData& d) {
  gs::StandardizedRows r;
  r.packed = d.packed;
  r.bytes_per_row = d.bytes_per_row;
  r.n_samples = d.n_samples;
  r.row_flip = d.row_flip;
  r.row_mean = d.row_mean;
  r.row_inv_sd = d.row_inv_sd;
  return r;
}

// Markers [start, end) into out ((end - start) * n float32 values).
void decode_rows(const PackedData& d, const gs::StandardizedRows& rows, uint64_t start, std::span<float> out) {
  gs::decode_standardized_packed_block_f32(rows, *d.samples, start, out, bedmath::packed_byte_code_table(), d.pool);
}

// The whole selection as float64 (m x n), or nothing when it is to stream
// (too large, switched off, or its buffers cannot be had).
std::optional<std::vector<double>> predecode(const PackedData& d) {
  if (!bayes_packed_predecode_fits(d.n, d.m)) return std::nullopt;
  const uint64_t cells = d.n * d.m;
  const gs::StandardizedRows rows = standardized_rows(d);
  const uint64_t rb = bayes_packed_row_block(d.n, d.m);
  std::vector<double> out;
  try {
    std::vector<float> buf(cells);
    for (uint64_t start = 0; start < d.m; start += rb) {
      const uint64_t end = std::min(start + rb, d.m);
      decode_rows(d, rows, start, std::span<float>(buf).subspan(start * d.n, (end - start) * d.n));
    }
    out.resize(cells);
    for (uint64_t i = 0; i < cells; ++i) out[i] = static_cast<double>(buf[i]);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  return out;
}

// Standardised row j of the selection into out (n values): the row's four
// float32 code values widened to float64, so each value is the one the
// predecoded matrix holds. The whole selection goes a byte at a time, two
// samples per lookup in a table of the sixteen code pairs; a subset gathers
// each sample's code.
void decode_row_f64(const PackedData& d, uint64_t j, double* out) {
  const bedmath::CodeValueTableF32 t32 = bedmath::centered_dosage_table_f32(d.row_flip[j], d.row_mean[j], d.row_inv_sd[j]);
  const bedmath::CodeValueTableF64 t = {t32[0], t32[1], t32[2], t32[3]};
  const uint8_t* row = d.packed.data() + j * d.bytes_per_row;
  const uint64_t n = d.n;
  if (!d.samples->whole) {
    bedmath::decode_packed_subset_lut_f64(std::span<const uint8_t>(row, d.bytes_per_row), *d.samples, t,
                                          std::span<double>(out, n));
    return;
  }
  double pairs[16][2];
  for (unsigned v = 0; v < 16; ++v) {
    pairs[v][0] = t[v & 3];
    pairs[v][1] = t[v >> 2];
  }
  const uint64_t full = n / 4;
  for (uint64_t b = 0; b < full; ++b) {
    const uint8_t byte = row[b];
    std::memcpy(out + 4 * b, pairs[byte & 15], sizeof pairs[0]);
    std::memcpy(out + 4 * b + 2, pairs[byte >> 4], sizeof pairs[0]);
  }
  for (uint64_t k = 4 * full; k < n; ++k) out[k] = t[(row[k / 4] >> (2 * (k % 4))) & 3];
}

// The rows of a streaming run, each decoded on the calling thread when the
// sampler asks for it, into one buffer of n values: the row is still in the
// core's cache when the sampler's products read it, so a pass moves the
// packed bytes through memory and no float64 rows at all. The pool is not
// used here: a row decoded ahead on another core reaches the sampler's core
// no sooner than the sampler decodes it itself (decoding a row costs about
// as much as reading its float64 values from a shared cache), and a run
// then depends on idle cores.
class PackedRowSource final : public RowSource {
 public:
  explicit PackedRowSource(const PackedData& d) : d_(d), buf_(d.n) {}

  const double* row(uint64_t j) override {
    decode_row_f64(d_, j, buf_.data());
    return buf_.data();
  }

 private:
  const PackedData& d_;
  std::vector<double> buf_;
};

void check_packed(const PackedData& d, const Priors& p, Variant v) {
  if (d.n < 2) fail("n must be > 1");
  if (v != Variant::A) {
    if (!(p.prob_in > 0.0 && p.prob_in < 1.0)) fail("prob_in must be in (0, 1)");
    if (p.counts < 0.0) fail("counts must be >= 0");
  }
  if (d.y.size() != d.n) fail("y length mismatch with sample_indices");
  if (d.x.size() != d.q * d.n) fail("X has incompatible dimensions");
  if (d.row_flip.size() != d.m || d.row_maf.size() != d.m || d.row_mean.size() != d.m ||
      d.row_inv_sd.size() != d.m)
    fail("row metadata length mismatch with packed rows");
}

DenseData dense_view(const PackedData& d) {
  DenseData r;
  r.y = d.y;
  r.x = d.x;
  r.n = d.n;
  r.m = d.m;
  r.q = d.q;
  r.n_iter = d.n_iter;
  r.burnin = d.burnin;
  r.thin = d.thin;
  r.seed = d.seed;
  return r;
}

template <class Result, class Dense>
Result run_packed(const PackedData& d, const Priors& p, Variant v, Dense dense) {
  check_packed(d, p, v);
  DenseData dd = dense_view(d);
  if (std::optional<std::vector<double>> rows = predecode(d)) {
    dd.m_rows = *rows;
    return dense(dd, p);
  }
  const math::BlasThreadsNest guard(bayes_packed_blas_threads());
  PackedRowSource source(d);
  dd.source = &source;
  return dense(dd, p);
}

}  // namespace

uint64_t bayes_packed_row_block(uint64_t n, uint64_t m) {
  if (m == 0) return 1;
  const uint64_t d = saturating_mul(8, n) <= kBlockBytes && n > 0 ? kBlockBytes / (8 * n) : (n == 0 ? 2048 : 0);
  uint64_t value = std::min<uint64_t>(std::max<uint64_t>(d, 8), 2048);
  if (const std::optional<uint64_t> v = env_count("KP_BAYES_PACKED_ROW_BLOCK"); v && *v > 0) value = *v;
  return std::min(value, m);
}

uint64_t bayes_packed_blas_threads() {
  const std::optional<uint64_t> v = env_count("KP_BAYES_PACKED_BLAS_THREADS");
  return v ? *v : 1;
}

bool bayes_packed_predecode_enabled() {
  static const bool on = env_not_off("KP_BAYES_PACKED_PREDECODE", SwitchWords::Letters);
  return on;
}

uint64_t bayes_packed_predecode_max_mb() {
  static const uint64_t mb = [] {
    const std::optional<uint64_t> v = env_count("KP_BAYES_PACKED_PREDECODE_MAX_MB");
    return v && *v > 0 ? *v : kDefaultMaxMb;
  }();
  return mb;
}

bool bayes_packed_predecode_fits(uint64_t n, uint64_t m) {
  if (!bayes_packed_predecode_enabled()) return false;
  uint64_t cells;
  if (__builtin_mul_overflow(n, m, &cells) || cells == 0) return false;
  const uint64_t cap = saturating_mul(bayes_packed_predecode_max_mb(), 1048576);
  const uint64_t bytes = saturating_mul(8, cells);
  return cells <= kPredecodeMaxCells && bytes <= cap;
}

BayesAResult bayesa_gibbs_packed(const PackedData& d, const Priors& p) {
  return run_packed<BayesAResult>(d, p, Variant::A, bayesa_gibbs_dense);
}
BayesBResult bayesb_gibbs_packed(const PackedData& d, const Priors& p) {
  return run_packed<BayesBResult>(d, p, Variant::B, bayesb_gibbs_dense);
}
BayesCpiResult bayescpi_gibbs_packed(const PackedData& d, const Priors& p) {
  return run_packed<BayesCpiResult>(d, p, Variant::Cpi, bayescpi_gibbs_dense);
}

// ------------------------------------------------------------ entry bodies

namespace {

// Steps 3 to 11 of every packed entry after its hyper-parameter checks;
// `ones`, `flat`, `sel` and `pool` hold what the returned view borrows.
struct PackedLayout {
  std::vector<double> ones;
  std::optional<Contig<bool, 1>> flip;
  std::optional<Contig<float, 1>> maf, mean, inv_sd;
  std::optional<Contig<uint8_t, 2>> packed;
  SampleSelection sel;
  std::optional<Parallel> pool;
  PackedData d;
};

void layout(const PackedArgs& a, PackedLayout& L) {
  if (a.n_samples == 0) fail("n_samples must be > 0");
  packed::check_width(a.packed, a.n_samples);
  const uint64_t bpr = packed::packed_row_bytes(a.n_samples);
  const uint64_t rows = static_cast<uint64_t>(a.packed.shape[0]);
  L.flip.emplace(a.row_flip);
  L.maf.emplace(a.row_maf);
  L.mean.emplace(a.row_mean);
  L.inv_sd.emplace(a.row_inv_sd);
  if (L.flip->size() != rows || L.maf->size() != rows || L.mean->size() != rows || L.inv_sd->size() != rows)
    fail("row_flip/row_maf/row_mean/row_inv_sd length must match packed rows");
  const uint64_t n = a.y.size();
  const std::span<const int64_t> idx = a.sample_indices.span();  // TypeError when strided
  std::vector<uint64_t> positions(idx.size());
  for (size_t i = 0; i < idx.size(); ++i) {
    const int64_t v = idx[i];
    if (v < 0) fail("sample_indices[" + std::to_string(i) + "] must be >= 0, got " + std::to_string(v));
    if (static_cast<uint64_t>(v) >= a.n_samples)
      fail("sample_indices[" + std::to_string(i) + "] out of range: " + std::to_string(v) +
           " >= " + std::to_string(a.n_samples));
    positions[i] = static_cast<uint64_t>(v);
  }
  L.sel = make_sample_selection(std::move(positions), a.n_samples);
  if (L.sel.size() != n)
    fail("sample_indices length mismatch: got " + std::to_string(L.sel.size()) +
         ", expected len(y)=" + std::to_string(n));
  PackedData& d = L.d;
  if (a.x) {
    if (static_cast<uint64_t>(a.x->dim(0)) != n) fail("X rows must match len(y)");
    d.q = static_cast<uint64_t>(a.x->dim(1));
    d.x = a.x->span();
  } else {
    L.ones.assign(n, 1.0);
    d.q = 1;
    d.x = L.ones;
  }
  L.packed.emplace(a.packed);
  if (a.threads > 0) L.pool.emplace(a.threads);
  d.y = a.y.span();
  d.packed = L.packed->span();
  d.bytes_per_row = bpr;
  d.n_samples = a.n_samples;
  d.row_flip = L.flip->span();
  d.row_maf = L.maf->span();
  d.row_mean = L.mean->span();
  d.row_inv_sd = L.inv_sd->span();
  d.samples = &L.sel;
  d.n = n;
  d.m = rows;
  d.n_iter = a.n_iter;
  d.burnin = a.burnin;
  d.thin = a.thin;
  d.seed = a.seed;
  d.pool = L.pool ? &*L.pool : nullptr;
}

Priors packed_priors(const PackedArgs& a) {
  Priors p;
  p.r2 = a.r2;
  p.df0_b = a.df0_b;
  p.s0_b = a.s0_b;
  p.df0_e = a.df0_e;
  p.s0_e = a.s0_e;
  return p;
}

}  // namespace

BayesAResult bayesa_packed_run(const BayesAPackedArgs& a) {
  check_hyper(Variant::A, a, a.shape0, a.min_abs_beta, 0.5, 10.0);
  PackedLayout L;
  layout(a, L);
  Priors p = packed_priors(a);
  p.shape0 = a.shape0;
  p.rate0 = a.rate0;
  return bayesa_gibbs_packed(L.d, p);
}

BayesBResult bayesb_packed_run(const BayesBPackedArgs& a) {
  check_hyper(Variant::B, a, a.shape0, 0.0, a.prob_in, a.counts);
  PackedLayout L;
  layout(a, L);
  Priors p = packed_priors(a);
  p.shape0 = a.shape0;
  p.rate0 = a.rate0;
  p.prob_in = a.prob_in;
  p.counts = a.counts;
  return bayesb_gibbs_packed(L.d, p);
}

BayesCpiResult bayescpi_packed_run(const BayesCpiPackedArgs& a) {
  check_hyper(Variant::Cpi, a, 0.0, 0.0, a.prob_in, a.counts);
  PackedLayout L;
  layout(a, L);
  Priors p = packed_priors(a);
  p.prob_in = a.prob_in;
  p.counts = a.counts;
  return bayescpi_gibbs_packed(L.d, p);
}

}  // namespace kp::bayes
