#include "math/linalg.hpp"

#include <cmath>
#include <cstdint>

#include "core/values.hpp"

namespace kp::math {

namespace {

void check_square(size_t have, size_t n, const char* what) {
  size_t nn;
  KP_CHECK(!__builtin_mul_overflow(n, n, &nn) && have >= nn, what);
}

}  // namespace

bool cholesky_lower_in_place(std::span<double> a, size_t n) {
  if (n == 0) return true;
  check_square(a.size(), n, "cholesky_lower_in_place: matrix shorter than n*n");
  double* m = a.data();
  for (size_t i = 0; i < n; ++i) {
    double* ri = m + i * n;
    for (size_t k = 0; k <= i; ++k) {
      const double* rk = m + k * n;
      double s = ri[k];
      for (size_t l = 0; l < k; ++l) {
        double t = ri[l] * rk[l];
        s = s - t;
      }
      if (k == i) {
        if (s <= kCholeskyPivotMin) return false;
        ri[i] = std::sqrt(s);
      } else {
        ri[k] = s / rk[k];
      }
    }
    for (size_t j = i + 1; j < n; ++j) ri[j] = 0.0;
  }
  return true;
}

void cholesky_solve(std::span<const double> l, size_t n, std::span<const double> b, std::span<double> x) {
  if (n == 0) return;
  check_square(l.size(), n, "cholesky_solve: factor shorter than n*n");
  KP_CHECK(b.size() >= n && x.size() >= n, "cholesky_solve: vector shorter than n");
  const double* m = l.data();
  for (size_t i = 0; i < n; ++i) {
    const double* ri = m + i * n;
    double s = b[i];
    for (size_t j = 0; j < i; ++j) {
      double t = ri[j] * x[j];
      s = s - t;
    }
    x[i] = s / ri[i];
  }
  for (size_t d = n; d-- > 0;) {
    double s = x[d];
    for (size_t r = d + 1; r < n; ++r) {
      double t = m[r * n + d] * x[r];
      s = s - t;
    }
    x[d] = s / m[d * n + d];
  }
}

double cholesky_log_det(std::span<const double> l, size_t n) {
  if (n == 0) return 0.0;
  check_square(l.size(), n, "cholesky_log_det: factor shorter than n*n");
  double s = 0.0;
  for (size_t i = 0; i < n; ++i) s += std::log(l[i * n + i]);
  return 2.0 * s;
}

}  // namespace kp::math
