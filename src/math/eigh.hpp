// Full eigen-decomposition of a dense symmetric n x n float64 matrix held in
// row-major order, through LAPACK (dsyevd_ or dsyevr_ of the linked OpenBLAS)
// with the other driver as a second attempt and, behind
// KP_EIGH_ALLOW_QUOREL_FALLBACK, a portable Jacobi solver as the last resort.
//
// Only the lower triangle (row >= column, diagonal included) is read. Results:
// ascending eigenvalues; eigenvectors as the columns of a new row-major n x n
// matrix (column k belongs to eigenvalue k, signs as the solver gives them);
// a static label naming the path. Failures throw kp::Error whose message the
// callers pass on unchanged; bad_alloc is the only other exception.
// No threads or locks of its own: callers set the BLAS thread count around the
// call. Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/values.hpp"

namespace kp::math {

struct EighOutput {
  OwnedArray<double> values;                  // n values, ascending
  std::optional<OwnedArray<double>> vectors;  // (n, n) row-major, when requested
  const char* label = "";                     // "empty", "lapack_dsyevd_openblas", ..., "quorel"
};

// Reads KP_EIGH_DRIVER and KP_EIGH_ALLOW_DSYEVR on every call: dsyevr first
// only when the driver names it and the switch is on. Always computes
// eigenvectors. matrix.size() must be n * n.
EighOutput eigh_f64_env_driver(std::span<const double> matrix, size_t n);

// First driver dsyevr when use_dsyevr, else dsyevd; the other as a second
// attempt on a fresh copy. The input is never modified. Fails with
// "symmetric_eigh_f64_row_major: shape mismatch, len=L expected=N" when
// matrix.size() != n * n, and with "LAPACK eigh failed (driver=..., jobz=V|N): "
// plus both attempts' messages when both drivers fail and no fallback runs.
EighOutput symmetric_eigh_f64_row_major(std::span<const double> matrix, size_t n, bool use_dsyevr,
                                        bool want_vectors);

// One LAPACK attempt each. `work` (at least n * n values, row-major input) is
// overwritten by the driver; the eigenvectors are copied out into a new buffer.
EighOutput run_dsyevd(std::span<double> work, size_t n, bool want_vectors);
EighOutput run_dsyevr(std::span<double> work, size_t n, bool want_vectors);

// The portable solver (cyclic Jacobi) on the symmetric matrix built from the
// lower triangle: eigenvalues ascending (stable order of the solver on ties),
// label "quorel". Fails on non-finite entries or without convergence.
EighOutput quorel_eigh(std::span<const double> matrix, size_t n, bool want_vectors);

// The seeded symmetric test matrix of the eigen benchmark: entries over the
// lower triangle, row by row, each (u >> 11) * 2^-53 - 0.5 from the next 64-bit
// word of ChaCha12Rng::from_seed(seed), mirrored to (c, r). n * n values.
std::vector<double> eigh_debug_matrix(size_t n, uint64_t seed);

// "evr", "syevr", "dsyevr" (trimmed, any case).
bool driver_is_dsyevr(std::string_view text);
// False only for "n", "novec", "eigvals", "novectors" (trimmed, any case).
bool jobz_wants_vectors(std::string_view text);

// ---------------------------------------------------------------- entry bodies
// Each reads the back end, saves / sets / restores the BLAS thread count
// around the decomposition under the BLAS lock (taken with
// lock_blas_threads_waiting: the caller holds the interpreter lock) and times
// it. `driver` absent means "auto"; with require_lapack a non-LAPACK path
// fails with "<fn> expected LAPACK backend, got <label>".

// The options every entry takes, and the function's name for its messages.
struct EighOptions {
  FnName fn;
  uint64_t threads{0};
  std::optional<std::string> driver;
  std::string jobz{"V"};
  bool require_lapack{false};
};
// The seeded test matrix (eigh_debug_matrix); fails "n must be > 0".
struct EighDebugArgs : EighOptions {
  uint64_t n{2048};
  uint64_t seed{20260501};
};
// A non-empty square matrix, read in any memory order.
struct EighArrayArgs : EighOptions {
  ArrayRef<double, 2> a;
};
// A kinship matrix file (read_kinship_matrix_file); fails "path must not be empty".
struct EighFileArgs : EighOptions {
  std::string path;
};
// Decomposed in the caller's buffer, which must be writable and contiguous.
struct EighInplaceArgs : EighOptions {
  ArrayMaybeMut<double, 2> a;
};

// (backend, label, "V" | "N", n, threads before, during, after, lapack, seconds, lowest, highest value)
using EighDebugResult = std::tuple<std::string, std::string, std::string, uint64_t, int64_t, int64_t, int64_t, bool,
                                   double, double, double>;
// (values, vectors, backend, label, n, threads before, during, after, lapack, seconds)
using EighResult = std::tuple<OwnedArray<double>, std::optional<OwnedArray<double>>, std::string, std::string,
                              uint64_t, int64_t, int64_t, int64_t, bool, double>;

EighDebugResult eigh_debug_body(const EighDebugArgs& in);
EighResult eigh_array_body(const EighArrayArgs& in);
EighResult eigh_file_body(const EighFileArgs& in);
EighResult eigh_inplace_body(const EighInplaceArgs& in);

}  // namespace kp::math
