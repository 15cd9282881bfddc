// Small dense systems, double precision, row-major (element (i, j) at
// i*n + j): Cholesky factor, solve and log-determinant of symmetric positive
// definite matrices; Householder QR and the QR solve of square ones.
// Plain loops: no BLAS, no threads, no state; safe to call
// concurrently on private buffers. A buffer shorter than n*n (or b, x shorter
// than n) is an internal error (panic), never an access past its end.
// Python-free.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kp::math {

// Pivots at or below this value refuse the factorisation.
inline constexpr double kCholeskyPivotMin = 1e-18;

// Factors A = L L^T in place, row by row, reading only the lower triangle
// (diagonal included). True: `a` holds L with exact zeros above the diagonal.
// False: a pivot was <= 1e-18 (a NaN pivot is not refused); the rows already
// processed are overwritten and `a` is no factor. n = 0 gives true.
bool cholesky_lower_in_place(std::span<double> a, size_t n);

// The same factorisation, refusing every pivot that is not above 0 (a NaN
// pivot included) instead of the 1e-18 floor; for damped systems whose caller
// falls back to a QR solve.
bool cholesky_lower_positive_in_place(std::span<double> a, size_t n);

// Solves (L L^T) x = b with a factor from cholesky_lower_in_place: forward
// with L, then backward with L^T. `x` is separate from `b`; its old contents
// are ignored. No test of the diagonal: a zero pivot gives inf or NaN.
// n = 0 does nothing.
void cholesky_solve(std::span<const double> l, size_t n, std::span<const double> b, std::span<double> x);

// ln det(L L^T) = 2 * sum_i ln L(i, i), summed in ascending i; 0 for n = 0.
double cholesky_log_det(std::span<const double> l, size_t n);

// Householder QR in place of a row-major m x c matrix (m >= c): on return the
// upper triangle holds R, and reflector k is (1, a[k+1..m-1][k]) with tau[k].
// A column already zero below its diagonal gets tau = 0 (no reflection).
// Every dot product is summed from the diagonal row down, one multiply then
// one add per term.
void householder_qr(double* a, size_t m, size_t c, std::vector<double>& tau);

// b <- Q' b for the reflectors of householder_qr(a, m, c, tau): b is a
// row-major m x ncol matrix, the reflectors applied in order k = 0 .. c-1 to
// every column.
void householder_apply_qt(const double* a, size_t m, size_t c, const std::vector<double>& tau, double* b,
                          size_t ncol);

// Solves the square system A x = b (A c x c row-major, b and x c values) by
// householder_qr, Q' b and back substitution. False (x unspecified) when R
// has an exact zero on its diagonal. A is not modified.
bool householder_solve(std::span<const double> a, size_t c, std::span<const double> b, std::span<double> x);

}  // namespace kp::math
