/*
 * Dense linear algebra on row-major n×n arrays: an in-place Cholesky factor, solving and
 * log-determinant from that factor, and a Householder QR with a QR-based solve. cholesky_solve and
 * cholesky_log_det read a factor already produced by one of the cholesky_*_in_place calls.
 * householder_qr leaves R on and above the diagonal and the reflector vectors below it, with their
 * scales in tau; householder_apply_qt consumes both, and householder_solve chains QR, Q'b and back
 * substitution.
 */
#include "math/linalg.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/values.hpp"

namespace kp::math {

namespace {

// The product n*n is checked for overflow before the size comparison, so a huge n fails the check
// rather than wrapping to a small bound.
void check_square(size_t have, size_t n, const char* what) {
  size_t nn;
  KP_CHECK(!__builtin_mul_overflow(n, n, &nn) && have >= nn, what);
}

}  // namespace

namespace {

// Row-by-row factor; `refuse(pivot)` says when a pivot ends it.
template <class Refuse>
bool cholesky_rows(std::span<double> a, size_t n, Refuse refuse) {
  if (n == 0) return true;
  check_square(a.size(), n, "cholesky_lower_in_place: matrix shorter than n*n");
  double* m = a.data();
  // For row i, each entry k < i becomes (a_ik - sum l_il*l_kl) / l_kk and the diagonal is the
  // square root of what remains; for [4,2;2,5] this gives l00=2, l10=1, l11=sqrt(5-1)=2.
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
        // The pivot test comes before the square root; on refusal the earlier rows are factored
        // and row i is partly overwritten.
        if (refuse(s)) return false;
        ri[i] = std::sqrt(s);
      } else {
        ri[k] = s / rk[k];
      }
    }
    // Zeroing the upper triangle leaves the span holding only L.
    for (size_t j = i + 1; j < n; ++j) ri[j] = 0.0;
  }
  return true;
}

}  // namespace

bool cholesky_lower_in_place(std::span<double> a, size_t n) {
  return cholesky_rows(a, n, [](double s) { return s <= kCholeskyPivotMin; });
}

bool cholesky_lower_positive_in_place(std::span<double> a, size_t n) {
  // Written as !(s > 0.0) so that a NaN pivot is refused too.
  return cholesky_rows(a, n, [](double s) { return !(s > 0.0); });
}

void cholesky_solve(std::span<const double> l, size_t n, std::span<const double> b, std::span<double> x) {
  if (n == 0) return;
  check_square(l.size(), n, "cholesky_solve: factor shorter than n*n");
  KP_CHECK(b.size() >= n && x.size() >= n, "cholesky_solve: vector shorter than n");
  const double* m = l.data();
  // Forward substitution L y = b, with y stored in x.
  for (size_t i = 0; i < n; ++i) {
    const double* ri = m + i * n;
    double s = b[i];
    for (size_t j = 0; j < i; ++j) {
      double t = ri[j] * x[j];
      s = s - t;
    }
    x[i] = s / ri[i];
  }
  // Back substitution L' x = y, reading column d of L as m[r*n+d].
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
  // det A = (det L)^2, so the log is twice the sum of the logs of L's diagonal.
  for (size_t i = 0; i < n; ++i) s += std::log(l[i * n + i]);
  return 2.0 * s;
}

void householder_qr(double* a, size_t m, size_t c, std::vector<double>& tau) {
  tau.assign(c, 0.0);
  for (size_t k = 0; k < c; ++k) {
    double xnorm2 = 0.0;
    for (size_t i = k + 1; i < m; ++i) xnorm2 = xnorm2 + a[i * c + k] * a[i * c + k];
    // A column already zero below the diagonal keeps tau 0, and householder_apply_qt skips it.
    if (xnorm2 == 0.0) continue;
    const double alpha = a[k * c + k];
    const double norm = std::sqrt(alpha * alpha + xnorm2);
    // Beta takes the sign opposite to alpha, so alpha - beta adds magnitudes rather than
    // cancelling; beta becomes R's diagonal and the scaled entries below form v, whose leading 1
    // is implicit.
    const double beta = alpha >= 0.0 ? -norm : norm;
    const double t = (beta - alpha) / beta;
    const double scale = 1.0 / (alpha - beta);
    for (size_t i = k + 1; i < m; ++i) a[i * c + k] = a[i * c + k] * scale;
    a[k * c + k] = beta;
    tau[k] = t;
    // Apply H = I - t v v' to the remaining columns.
    for (size_t j = k + 1; j < c; ++j) {
      double dot = a[k * c + j];
      for (size_t i = k + 1; i < m; ++i) dot = dot + a[i * c + k] * a[i * c + j];
      const double f = t * dot;
      a[k * c + j] = a[k * c + j] - f;
      for (size_t i = k + 1; i < m; ++i) a[i * c + j] = a[i * c + j] - f * a[i * c + k];
    }
  }
}

void householder_apply_qt(const double* a, size_t m, size_t c, const std::vector<double>& tau, double* b,
                          size_t ncol) {
  KP_CHECK(tau.size() >= c, "householder_apply_qt: tau shorter than c");
  for (size_t k = 0; k < c; ++k) {
    if (tau[k] == 0.0) continue;
    for (size_t j = 0; j < ncol; ++j) {
      double dot = b[k * ncol + j];
      for (size_t i = k + 1; i < m; ++i) dot = dot + a[i * c + k] * b[i * ncol + j];
      const double f = tau[k] * dot;
      b[k * ncol + j] = b[k * ncol + j] - f;
      for (size_t i = k + 1; i < m; ++i) b[i * ncol + j] = b[i * ncol + j] - f * a[i * c + k];
    }
  }
}

bool householder_solve(std::span<const double> a, size_t c, std::span<const double> b, std::span<double> x) {
  if (c == 0) return true;
  check_square(a.size(), c, "householder_solve: matrix shorter than c*c");
  KP_CHECK(b.size() >= c && x.size() >= c, "householder_solve: vector shorter than c");
  // The QR works on a copy, so the input matrix is left unchanged.
  std::vector<double> r(a.begin(), a.begin() + static_cast<ptrdiff_t>(c * c));
  std::vector<double> tau;
  householder_qr(r.data(), c, c, tau);
  for (size_t k = 0; k < c; ++k)
    if (r[k * c + k] == 0.0) return false;
  std::vector<double> z(b.begin(), b.begin() + static_cast<ptrdiff_t>(c));
  householder_apply_qt(r.data(), c, c, tau, z.data(), 1);
  for (size_t i = c; i-- > 0;) {
    double acc = z[i];
    for (size_t k = i + 1; k < c; ++k) acc = acc - r[i * c + k] * x[k];
    x[i] = acc / r[i * c + i];
  }
  return true;
}

}  // namespace kp::math
