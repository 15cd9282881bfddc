// The pieces every randomized SVD shares: the seeded Gaussian test matrix,
// the tile width setting and the thin SVD through the Gram matrix.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>

#include "core/common.hpp"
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

ThinSvd thin_svd_f32(std::span<const float> x, uint64_t rows, uint64_t cols, void (*between_rows)()) {
  if (rows == 0 || cols == 0) fail(ErrKind::Runtime, "invalid matrix shape for thin SVD");
  if (x.size() != rows * cols)
    fail(ErrKind::Runtime, "matrix buffer size mismatch in thin SVD: len=" + std::to_string(x.size()) +
                               ", expected=" + std::to_string(rows * cols));
  std::vector<double> c(cols * cols, 0.0);
  for (uint64_t r = 0; r < rows; ++r) {
    if (between_rows && r % 1024 == 0) between_rows();
    const float* xr = x.data() + r * cols;
    for (uint64_t i = 0; i < cols; ++i) {
      const double xi = xr[i];
      double* ci = c.data() + i * cols;
      for (uint64_t j = 0; j <= i; ++j) ci[j] += static_cast<double>(xr[j]) * xi;
    }
  }
  for (uint64_t i = 0; i < cols; ++i)
    for (uint64_t j = 0; j < i; ++j) c[j * cols + i] = c[i * cols + j];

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
