// The pieces every randomized SVD shares: the seeded Gaussian test matrix,
// the tile width setting and the thin SVD through the Gram matrix.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>

#include "core/common.hpp"
#include "core/cpu.hpp"
#include "math/eigh.hpp"
#include "math/rng.hpp"
#include "stats/rsvd/rsvd.hpp"

namespace kp::rsvd {

std::vector<float> gaussian_omega_f32(uint64_t rows, uint64_t cols, uint64_t seed) {
  const uint64_t total = rows * cols;
  std::vector<float> out(total);
  if (total == 0) return out;
  auto rng = math::ChaCha12Rng::from_seed(seed);
  for (uint64_t e = 0; e < total; ++e) out[e] = static_cast<float>(rng.normal_f64());
  return out;
}

uint64_t rsvd_tile_rows() {
  const std::optional<uint64_t> v = env_count("KELPRA_ADMX_RSVD_TILE");
  if (!v) return 1024;
  return *v == 0 ? 1 : *v;
}

namespace {

cpu::FamilyLevel& gram_level() {
  static cpu::FamilyLevel* l = cpu::find_family("rsvd_lanes");
  return *l;
}

// Rows [r0, r1) of X^T X added into c (cols x cols, float64). Each element
// sums its products row by row in order; the whole square is formed, and
// c[i][j] and c[j][i] are the same sum of the same products.
[[gnu::always_inline]] inline void gram_rows_impl(const float* x, uint64_t r0, uint64_t r1, uint64_t cols, double* c,
                                                  double* xd) {
  for (uint64_t r = r0; r < r1; ++r) {
    const float* xr = x + r * cols;
    for (uint64_t j = 0; j < cols; ++j) xd[j] = xr[j];
    for (uint64_t i = 0; i < cols; ++i) {
      const double xi = xd[i];
      double* ci = c + i * cols;
      for (uint64_t j = 0; j < cols; ++j) ci[j] += xd[j] * xi;
    }
  }
}
void gram_rows_portable(const float* x, uint64_t r0, uint64_t r1, uint64_t cols, double* c, double* xd) {
  gram_rows_impl(x, r0, r1, cols, c, xd);
}
__attribute__((target("avx2"))) void gram_rows_avx2(const float* x, uint64_t r0, uint64_t r1, uint64_t cols,
                                                    double* c, double* xd) {
  gram_rows_impl(x, r0, r1, cols, c, xd);
}

// A key that orders doubles as the IEEE-754 total order does.
int64_t total_order_key(double x) {
  int64_t k = std::bit_cast<int64_t>(x);
  return k < 0 ? k ^ INT64_MAX : k;
}

}  // namespace

std::vector<uint64_t> descending_total_order(std::span<const double> values) {
  std::vector<uint64_t> order(values.size());
  std::iota(order.begin(), order.end(), uint64_t{0});
  std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
    return total_order_key(values[a]) > total_order_key(values[b]);
  });
  return order;
}

ThinSvd thin_svd_f32(std::span<const float> x, uint64_t rows, uint64_t cols, void (*between_rows)(), bool with_u) {
  if (rows == 0 || cols == 0) fail(ErrKind::Runtime, "invalid matrix shape for thin SVD");
  if (x.size() != rows * cols)
    fail(ErrKind::Runtime, "matrix buffer size mismatch in thin SVD: len=" + std::to_string(x.size()) +
                               ", expected=" + std::to_string(rows * cols));
  std::vector<double> c(cols * cols, 0.0), xd(cols);
  auto* gram = gram_level().get() >= 1 ? &gram_rows_avx2 : &gram_rows_portable;
  for (uint64_t r0 = 0; r0 < rows; r0 += 1024) {
    if (between_rows) between_rows();
    gram(x.data(), r0, std::min(rows, r0 + 1024), cols, c.data(), xd.data());
  }

  math::EighOutput eig = math::symmetric_eigh_f64_row_major(c, cols, false, true);
  const double* lam = eig.values.data();
  const double* vec = eig.vectors->data();  // column k belongs to lam[k]
  const std::vector<uint64_t> order = descending_total_order(std::span<const double>(lam, cols));

  ThinSvd out;
  out.s.resize(cols);
  out.v.resize(cols * cols);
  for (uint64_t j = 0; j < cols; ++j) {
    const double l = lam[order[j]];
    const double floored = std::isnan(l) ? 1e-12 : std::max(l, 1e-12);
    out.s[j] = std::sqrt(static_cast<float>(floored));
    for (uint64_t p = 0; p < cols; ++p) out.v[p * cols + j] = static_cast<float>(vec[p * cols + order[j]]);
  }
  if (!with_u) return out;
  out.u.resize(rows * cols);
  std::vector<double> inv(cols);
  for (uint64_t j = 0; j < cols; ++j) inv[j] = 1.0 / static_cast<double>(out.s[j]);
  for (uint64_t r = 0; r < rows; ++r) {
    const float* xr = x.data() + r * cols;
    for (uint64_t j = 0; j < cols; ++j) {
      double s = 0.0;
      for (uint64_t p = 0; p < cols; ++p) s += static_cast<double>(xr[p]) * static_cast<double>(out.v[p * cols + j]);
      out.u[r * cols + j] = static_cast<float>(s * inv[j]);
    }
  }
  return out;
}

}  // namespace kp::rsvd
