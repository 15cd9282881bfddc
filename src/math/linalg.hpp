// Small dense symmetric positive definite systems: Cholesky factor, solve and
// log-determinant, double precision, row-major (element (i, j) at i*n + j).
// Plain loops: no BLAS, no threads, no allocation, no state; safe to call
// concurrently on private buffers. A buffer shorter than n*n (or b, x shorter
// than n) is an internal error (panic), never an access past its end.
// Python-free.
#pragma once

#include <cstddef>
#include <span>

namespace kp::math {

// Pivots at or below this value refuse the factorisation.
inline constexpr double kCholeskyPivotMin = 1e-18;

// Factors A = L L^T in place, row by row, reading only the lower triangle
// (diagonal included). True: `a` holds L with exact zeros above the diagonal.
// False: a pivot was <= 1e-18 (a NaN pivot is not refused); the rows already
// processed are overwritten and `a` is no factor. n = 0 gives true.
bool cholesky_lower_in_place(std::span<double> a, size_t n);

// Solves (L L^T) x = b with a factor from cholesky_lower_in_place: forward
// with L, then backward with L^T. `x` is separate from `b`; its old contents
// are ignored. No test of the diagonal: a zero pivot gives inf or NaN.
// n = 0 does nothing.
void cholesky_solve(std::span<const double> l, size_t n, std::span<const double> b, std::span<double> x);

// ln det(L L^T) = 2 * sum_i ln L(i, i), summed in ascending i; 0 for n = 0.
double cholesky_log_det(std::span<const double> l, size_t n);

}  // namespace kp::math
