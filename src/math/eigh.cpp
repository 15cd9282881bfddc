/*
 * Computes the eigenvalues, and optionally the eigenvectors, of a dense symmetric float64 matrix.
 * symmetric_eigh_f64_row_major copies the matrix into a huge-page buffer and runs one LAPACK
 * driver (dsyevd or dsyevr); each driver does a workspace query first, then the real run. If that
 * driver fails it tries the other one, and, when KP_EIGH_ALLOW_QUOREL_FALLBACK is set, a Jacobi
 * rotation solver last. The result holds eigenvalues in ascending order, eigenvectors as columns
 * of a row-major n x n array, and a label naming the path taken. The entry bodies check their
 * input, read the driver and jobz text, and run the decomposition inside run_timed, which holds
 * the BLAS thread-count lock, sets and restores the count, and times the call.
 */
#include "math/eigh.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <exception>
#include <numeric>
#include <string>
#include <vector>

#include "core/text/text.hpp"
#include "math/blas.hpp"
#include "math/matrix_file.hpp"
#include "math/rng.hpp"
#include "core/common.hpp"
#include "core/huge_pages.hpp"

// LAPACK of the linked OpenBLAS: Fortran symbols, 32-bit integers, hidden
// string lengths at the end.
extern "C" {
// The trailing size_t parameters are the hidden Fortran lengths of the character arguments; every
// call here passes 1 for each.
void dsyevd_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w, double* work,
             const int* lwork, int* iwork, const int* liwork, int* info, size_t jobz_len, size_t uplo_len);
void dsyevr_(const char* jobz, const char* range, const char* uplo, const int* n, double* a, const int* lda,
             const double* vl, const double* vu, const int* il, const int* iu, const double* abstol, int* m, double* w,
             double* z, const int* ldz, int* isuppz, double* work, const int* lwork, int* iwork, const int* liwork,
             int* info, size_t jobz_len, size_t range_len, size_t uplo_len);
}

namespace kp::math {

// The LAPACK drivers stream their n x n matrices many times, with the
// stride of a column: these live on huge pages.
using HugeVector = std::vector<double, HugePageAllocator<double>>;

namespace {

// Trims the text and lowercases it, so that " EVR " and "dsyevr" both match in driver_is_dsyevr
// and jobz_wants_vectors.
std::string normalized(std::string_view text) { return text::ascii_lower(text::trim(text)); }

// The label records the driver and the back end in use at the time of the call; run_timed treats
// any label starting with "lapack_" as a LAPACK result.
const char* lapack_label(bool evr) {
  const bool vexo = blas_backend() == BlasBackend::Vexo;
  if (evr) return vexo ? "lapack_dsyevr_vexo" : "lapack_dsyevr_openblas";
  return vexo ? "lapack_dsyevd_vexo" : "lapack_dsyevd_openblas";
}

// The workspace size LAPACK reported, saturated to 32 bits (NaN: 0), at least 1.
int workspace_len(double reported) {
  // Worked values: a reported 2145.7 gives 2145, 1e12 gives INT_MAX, and a negative value or NaN
  // gives 1 through the final max.
  int v;
  if (std::isnan(reported))
    v = 0;
  else if (reported >= static_cast<double>(INT_MAX))
    v = INT_MAX;
  else if (reported <= static_cast<double>(INT_MIN))
    v = INT_MIN;
  else
    v = static_cast<int>(reported);
  return std::max(v, 1);
}

// Fails instead of truncating, because LAPACK takes the order as a 32-bit int.
int lapack_n(size_t n) {
  if (n > static_cast<size_t>(INT_MAX)) fail("matrix order " + std::to_string(n) + " exceeds the LAPACK limit");
  return static_cast<int>(n);
}

// Checks for overflow before any n*n buffer is sized or indexed.
size_t square_len(size_t n) {
  size_t nn;
  if (__builtin_mul_overflow(n, n, &nn)) fail("matrix order " + std::to_string(n) + " is too large");
  return nn;
}

// out(i, k) = col_major(k * n + i): LAPACK's column k (contiguous) becomes
// column k of the row-major result. Blocked for the caches.
OwnedArray<double> transpose_vectors(const double* col_major, size_t n) {
  // Works in 32 x 32 tiles so that both source and destination stay in cache. For n = 70, the
  // tiles cover 0-31, 32-63 and 64-69 on each axis.
  OwnedArray<double> out = OwnedArray<double>::uninit({static_cast<int64_t>(n), static_cast<int64_t>(n)});
  double* o = out.data();
  constexpr size_t B = 32;
  for (size_t k0 = 0; k0 < n; k0 += B) {
    const size_t k1 = std::min(n, k0 + B);
    for (size_t i0 = 0; i0 < n; i0 += B) {
      const size_t i1 = std::min(n, i0 + B);
      for (size_t k = k0; k < k1; ++k)
        for (size_t i = i0; i < i1; ++i) o[i * n + k] = col_major[k * n + i];
    }
  }
  return out;
}

// The "empty" label lacks the "lapack_" prefix, so run_timed counts an empty result as non-LAPACK.
EighOutput empty_output(bool want_vectors) {
  EighOutput out;
  out.values = OwnedArray<double>::uninit({0});
  if (want_vectors) out.vectors = OwnedArray<double>::uninit({0, 0});
  out.label = "empty";
  return out;
}

}  // namespace

// Any other text, including "auto" or "dsyevd", selects dsyevd.
bool driver_is_dsyevr(std::string_view text) {
  const std::string v = normalized(text);
  return v == "evr" || v == "syevr" || v == "dsyevr";
}

// Only these four spellings ask for eigenvalues alone; any other text, such as "v", asks for
// vectors too.
bool jobz_wants_vectors(std::string_view text) {
  const std::string v = normalized(text);
  return !(v == "n" || v == "novec" || v == "eigvals" || v == "novectors");
}

// Overwrites work. The matrix is read as column-major upper triangle, which is the lower triangle
// of the row-major input. The discarded blas_backend() calls make sure the process-wide choice is
// made before LAPACK runs.
EighOutput run_dsyevd(std::span<double> work, size_t n, bool want_vectors) {
  blas_backend();
  const size_t nn = square_len(n);
  KP_CHECK(work.size() >= nn, "run_dsyevd: work matrix shorter than n*n");
  if (n == 0) return empty_output(want_vectors);
  const int N = lapack_n(n);
  const char jobz = want_vectors ? 'V' : 'N';
  const char uplo = 'U';
  OwnedArray<double> w = OwnedArray<double>::uninit({static_cast<int64_t>(n)});
  int info = 0;
  double work_query = 0.0;
  int iwork_query = 0;
  int lwork = -1, liwork = -1;
  // With lwork = liwork = -1, LAPACK only writes the sizes it wants into work_query and
  // iwork_query and computes nothing.
  dsyevd_(&jobz, &uplo, &N, work.data(), &N, w.data(), &work_query, &lwork, &iwork_query, &liwork, &info, 1, 1);
  if (info != 0) fail("dsyevd workspace query failed: info=" + std::to_string(info));
  lwork = workspace_len(work_query);
  liwork = std::max(iwork_query, 1);
  HugeVector ws(static_cast<size_t>(lwork));
  std::vector<int> iws(static_cast<size_t>(liwork));
  blas_backend();
  // On success, w holds the eigenvalues in ascending order. With jobz 'V', work holds the
  // eigenvectors column by column; with 'N', its contents are destroyed.
  dsyevd_(&jobz, &uplo, &N, work.data(), &N, w.data(), ws.data(), &lwork, iws.data(), &liwork, &info, 1, 1);
  if (info != 0) fail("dsyevd run failed: info=" + std::to_string(info));
  // Frees the workspace before the n x n result is allocated, which lowers peak memory.
  ws = {};
  iws = {};
  EighOutput out;
  out.values = std::move(w);
  // After the transpose, out.vectors[i * n + k] is component i of eigenvector k.
  if (want_vectors) out.vectors = transpose_vectors(work.data(), n);
  out.label = lapack_label(false);
  return out;
}

// Range 'A' asks for every eigenvalue. Eigenvectors go to the separate buffer z, and work is
// destroyed either way. Without vectors, z and ldz shrink to 1, because LAPACK requires ldz >= 1.
EighOutput run_dsyevr(std::span<double> work, size_t n, bool want_vectors) {
  blas_backend();
  const size_t nn = square_len(n);
  KP_CHECK(work.size() >= nn, "run_dsyevr: work matrix shorter than n*n");
  if (n == 0) return empty_output(want_vectors);
  const int N = lapack_n(n);
  const char jobz = want_vectors ? 'V' : 'N';
  const char range = 'A';
  const char uplo = 'U';
  OwnedArray<double> w = OwnedArray<double>::uninit({static_cast<int64_t>(n)});
  HugeVector z(want_vectors ? nn : 1);
  const int ldz = want_vectors ? N : 1;
  std::vector<int> isuppz(2 * n);
  // With range 'A', vl, vu, il and iu are ignored. An abstol of 0 lets LAPACK choose its default
  // tolerance.
  const double vl = 0.0, vu = 0.0, abstol = 0.0;
  const int il = 0, iu = 0;
  int m = 0, info = 0;
  double work_query = 0.0;
  int iwork_query = 0;
  int lwork = -1, liwork = -1;
  dsyevr_(&jobz, &range, &uplo, &N, work.data(), &N, &vl, &vu, &il, &iu, &abstol, &m, w.data(), z.data(), &ldz,
          isuppz.data(), &work_query, &lwork, &iwork_query, &liwork, &info, 1, 1, 1);
  if (info != 0) fail("dsyevr workspace query failed: info=" + std::to_string(info));
  lwork = workspace_len(work_query);
  liwork = std::max(iwork_query, 1);
  HugeVector ws(static_cast<size_t>(lwork));
  std::vector<int> iws(static_cast<size_t>(liwork));
  blas_backend();
  dsyevr_(&jobz, &range, &uplo, &N, work.data(), &N, &vl, &vu, &il, &iu, &abstol, &m, w.data(), z.data(), &ldz,
          isuppz.data(), ws.data(), &lwork, iws.data(), &liwork, &info, 1, 1, 1);
  if (info != 0) fail("dsyevr run failed: info=" + std::to_string(info));
  // m counts the eigenvalues found. Any count other than n is treated as a failure, even when info
  // is 0.
  if (m != N) fail("dsyevr returned m=" + std::to_string(m) + ", expected n=" + std::to_string(n));
  ws = {};
  iws = {};
  EighOutput out;
  out.values = std::move(w);
  if (want_vectors) out.vectors = transpose_vectors(z.data(), n);
  out.label = lapack_label(true);
  return out;
}

// Cyclic Jacobi method. d is the current diagonal, b the diagonal at the start of the sweep, z the
// change accumulated during the sweep, and v collects the rotations, so that column k of v becomes
// eigenvector k.
EighOutput quorel_eigh(std::span<const double> matrix, size_t n, bool want_vectors) {
  const size_t nn = square_len(n);
  KP_CHECK(matrix.size() >= nn, "quorel_eigh: matrix shorter than n*n");
  if (n == 0) return empty_output(want_vectors);
  // Symmetric matrix from the lower triangle; the rotations below keep only
  // the strict upper triangle a(p, q), p < q, up to date.
  std::vector<double> a(nn);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j <= i; ++j) {
      const double x = matrix[i * n + j];
      if (!std::isfinite(x)) fail("quorel: matrix contains non-finite values");
      a[i * n + j] = x;
      a[j * n + i] = x;
    }
  std::vector<double> v(nn, 0.0);
  for (size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;
  std::vector<double> d(n), b(n), z(n, 0.0);
  for (size_t i = 0; i < n; ++i) d[i] = b[i] = a[i * n + i];
  // Since tau = s / (1 + c), c = 1 - s * tau. The update is therefore x' = c g - s h and y' = c h
  // + s g, written in a form that loses less to rounding.
  auto rot = [](double& x, double& y, double s, double tau) {
    const double g = x, h = y;
    x = g - s * (h + g * tau);
    y = h + s * (g - h * tau);
  };
  constexpr int kMaxSweeps = 100;
  bool converged = false;
  for (int sweep = 1; sweep <= kMaxSweeps; ++sweep) {
    double off = 0.0;
    for (size_t p = 0; p + 1 < n; ++p)
      for (size_t q = p + 1; q < n; ++q) off += std::fabs(a[p * n + q]);
    // The only way to stop early is an off-diagonal sum of exactly zero; after 100 sweeps without
    // it, the solver fails.
    if (off == 0.0) {
      converged = true;
      break;
    }
    // During the first three sweeps, elements at or below 0.2 * off / n^2 are skipped. Example: n
    // = 4 and off = 1.6 give 0.02. From sweep 4 on, every nonzero element is rotated.
    const double tresh = sweep < 4 ? 0.2 * off / static_cast<double>(nn) : 0.0;
    for (size_t p = 0; p + 1 < n; ++p) {
      for (size_t q = p + 1; q < n; ++q) {
        double& apq = a[p * n + q];
        const double g = 100.0 * std::fabs(apq);
        // After sweep 4, an element whose hundredfold magnitude disappears when added to both
        // diagonal entries is set to zero without a rotation.
        if (sweep > 4 && std::fabs(d[p]) + g == std::fabs(d[p]) && std::fabs(d[q]) + g == std::fabs(d[q])) {
          apq = 0.0;
          continue;
        }
        if (std::fabs(apq) <= tresh) continue;
        double h = d[q] - d[p];
        double t;
        // When h dwarfs apq, t = apq / h avoids overflow in theta squared. Otherwise t is the
        // smaller-magnitude root of t^2 + 2 theta t - 1 = 0.
        if (std::fabs(h) + g == std::fabs(h)) {
          t = apq / h;
        } else {
          const double theta = 0.5 * h / apq;
          t = 1.0 / (std::fabs(theta) + std::sqrt(1.0 + theta * theta));
          if (theta < 0.0) t = -t;
        }
        const double c = 1.0 / std::sqrt(1.0 + t * t);
        const double s = t * c;
        const double tau = s / (1.0 + c);
        // h is now the amount moved between the two diagonal entries. d takes it at once, and z
        // keeps the total for the refresh at the end of the sweep.
        h = t * apq;
        z[p] -= h;
        z[q] += h;
        d[p] -= h;
        d[q] += h;
        apq = 0.0;
        // The three loops split j into j < p, p < j < q and j > q, so each index pair touched lies
        // in the stored strict upper triangle.
        for (size_t j = 0; j < p; ++j) rot(a[j * n + p], a[j * n + q], s, tau);
        for (size_t j = p + 1; j < q; ++j) rot(a[p * n + j], a[j * n + q], s, tau);
        for (size_t j = q + 1; j < n; ++j) rot(a[p * n + j], a[q * n + j], s, tau);
        for (size_t j = 0; j < n; ++j) rot(v[j * n + p], v[j * n + q], s, tau);
      }
    }
    // Rebuilds d from b + z once per sweep, which limits the rounding drift from many small
    // updates.
    for (size_t i = 0; i < n; ++i) {
      b[i] += z[i];
      d[i] = b[i];
      z[i] = 0.0;
    }
  }
  if (!converged) fail("quorel: no convergence after " + std::to_string(kMaxSweeps) + " sweeps");
  std::vector<size_t> perm(n);
  std::iota(perm.begin(), perm.end(), size_t{0});
  // Sorts ascending; equal eigenvalues keep their index order, and the eigenvector columns are
  // permuted the same way below.
  std::stable_sort(perm.begin(), perm.end(), [&](size_t x, size_t y) { return d[x] < d[y]; });
  EighOutput out;
  out.values = OwnedArray<double>::uninit({static_cast<int64_t>(n)});
  for (size_t k = 0; k < n; ++k) out.values[k] = d[perm[k]];
  if (want_vectors) {
    OwnedArray<double> vec = OwnedArray<double>::uninit({static_cast<int64_t>(n), static_cast<int64_t>(n)});
    for (size_t i = 0; i < n; ++i)
      for (size_t k = 0; k < n; ++k) vec[i * n + k] = v[i * n + perm[k]];
    out.vectors = std::move(vec);
  }
  out.label = "quorel";
  return out;
}

// Unlike run_dsyevd and run_dsyevr, this requires the length to be exactly n*n. Each attempt
// copies the input afresh because LAPACK overwrites it. Only Error is caught, so other exceptions
// propagate at once.
EighOutput symmetric_eigh_f64_row_major(std::span<const double> matrix, size_t n, bool use_dsyevr,
                                        bool want_vectors) {
  size_t nn;
  const bool overflow = __builtin_mul_overflow(n, n, &nn);
  if (overflow || matrix.size() != nn) {
    fail("symmetric_eigh_f64_row_major: shape mismatch, len=" + std::to_string(matrix.size()) +
         " expected=" + std::to_string(overflow ? SIZE_MAX : nn));
  }
  if (n == 0) return empty_output(want_vectors);
  const char* first = use_dsyevr ? "dsyevr" : "dsyevd";
  const char* second = use_dsyevr ? "dsyevd" : "dsyevr";
  auto attempt = [&](bool evr) {
    HugeVector work(matrix.begin(), matrix.end());
    return evr ? run_dsyevr(work, n, want_vectors) : run_dsyevd(work, n, want_vectors);
  };
  std::string errors;
  try {
    return attempt(use_dsyevr);
  } catch (const Error& e) {
    errors = std::string(first) + ": " + e.what();
  }
  try {
    return attempt(!use_dsyevr);
  } catch (const Error& e) {
    errors += std::string("; ") + second + ": " + e.what();
  }
  // The fallback reads the original matrix; when it is used, the recorded driver errors are
  // discarded.
  if (env_flag_true("KP_EIGH_ALLOW_QUOREL_FALLBACK")) return quorel_eigh(matrix, n, want_vectors);
  fail(std::string("LAPACK eigh failed (driver=") + first + ", jobz=" + (want_vectors ? "V" : "N") + "): " + errors);
}

// Builds a symmetric matrix that is the same for each seed, with entries uniform in [-0.5, 0.5).
// The top 53 bits of a draw times 2^-53 lie in [0, 1). Draws fill the lower triangle row by row
// and are mirrored.
std::vector<double> eigh_debug_matrix(size_t n, uint64_t seed) {
  std::vector<double> m(square_len(n));
  ChaCha12Rng rng = ChaCha12Rng::from_seed(seed);
  for (size_t r = 0; r < n; ++r)
    for (size_t c = 0; c <= r; ++c) {
      const double x = static_cast<double>(rng.next_u64() >> 11) * 0x1p-53 - 0.5;
      m[r * n + c] = x;
      m[c * n + r] = x;
    }
  return m;
}

EighOutput eigh_f64_env_driver(std::span<const double> matrix, size_t n) {
  std::optional<std::string> driver = env_value("KP_EIGH_DRIVER");
  // dsyevr is chosen only when KP_EIGH_DRIVER names it and KP_EIGH_ALLOW_DSYEVR is also true.
  // Eigenvectors are always computed.
  const bool evr = driver && driver_is_dsyevr(*driver) && env_flag_true("KP_EIGH_ALLOW_DSYEVR");
  return symmetric_eigh_f64_row_major(matrix, n, evr, true);
}

// ---------------------------------------------------------------- entry bodies

namespace {

// before, during and after are readings from blas_get_num_threads, which is -1 under the portable
// back end.
struct Timed {
  EighOutput out;
  std::string backend;
  int64_t before = -1, during = -1, after = -1;
  bool lapack = false;
  double seconds = 0.0;
};

// Reads the back end, saves / sets / restores the BLAS thread count around
// `decompose` and times it; then applies require_lapack.
template <class Decompose>
Timed run_timed(const EighOptions& opt, Decompose&& decompose) {
  Timed t;
  t.backend = blas_backend_name();
  std::exception_ptr failure;
  {
    // The caller holds the interpreter lock, so this wait lets other interpreter threads run. The
    // lock covers the whole read, set, run and restore.
    auto lock = lock_blas_threads_waiting();
    t.before = blas_get_num_threads();
    if (opt.threads > 0) blas_set_num_threads(opt.threads);
    t.during = blas_get_num_threads();
    const auto t0 = std::chrono::steady_clock::now();
    try {
      // Catching here lets the restore, the timing and the after reading run even when decompose
      // throws; the exception is rethrown once the lock is released.
      t.out = decompose();
    } catch (...) {
      failure = std::current_exception();
    }
    // Restores only when this call set a count and the saved reading was a real count. Under the
    // portable back end, before is -1, so nothing is restored.
    if (opt.threads > 0 && t.before > 0) blas_set_num_threads(static_cast<uint64_t>(t.before));
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    // Splits the elapsed time into whole seconds plus the remaining nanoseconds before converting
    // to a double.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    t.seconds = static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
    t.after = blas_get_num_threads();
  }
  if (failure) std::rethrow_exception(failure);
  t.lapack = std::string_view(t.out.label).starts_with("lapack_");
  if (opt.require_lapack && !t.lapack) fail(opt.fn.str() + " expected LAPACK backend, got " + t.out.label);
  return t;
}

EighResult to_result(Timed&& t, size_t n) {
  return EighResult(std::move(t.out.values), std::move(t.out.vectors), std::move(t.backend), t.out.label,
                    static_cast<uint64_t>(n), t.before, t.during, t.after, t.lapack, t.seconds);
}

bool dsyevr_first(const std::optional<std::string>& driver) {
  // An absent driver is read as "auto", which selects dsyevd.
  return driver_is_dsyevr(driver ? std::string_view(*driver) : std::string_view("auto"));
}

void check_square(const EighOptions& opt, int64_t rows, int64_t cols) {
  // Rejects non-square shapes and the 0 x 0 matrix.
  if (rows != cols || rows == 0)
    fail(opt.fn.str() + " expects a non-empty square matrix; got shape=(" + std::to_string(rows) + ", " +
         std::to_string(cols) + ")");
}

}  // namespace

EighDebugResult eigh_debug_body(const EighDebugArgs& in) {
  if (in.n == 0) fail("n must be > 0");
  const bool evr = dsyevr_first(in.driver);
  const bool vectors = jobz_wants_vectors(in.jobz);
  const std::vector<double> m = eigh_debug_matrix(static_cast<size_t>(in.n), in.seed);
  Timed t = run_timed(in, [&] { return symmetric_eigh_f64_row_major(m, static_cast<size_t>(in.n), evr, vectors); });
  // n > 0 and the values are ascending, so index 0 is the smallest eigenvalue and the last index
  // the largest.
  const double lo = t.out.values[0];
  const double hi = t.out.values[t.out.values.size() - 1];
  return EighDebugResult(t.backend, std::string(t.out.label), std::string(vectors ? "V" : "N"), in.n, t.before,
                         t.during, t.after, t.lapack, t.seconds, lo, hi);
}

EighResult eigh_array_body(const EighArrayArgs& in) {
  const ArrayRef<double, 2>& a = in.a;
  check_square(in, a.dim(0), a.dim(1));
  const size_t n = static_cast<size_t>(a.dim(0));
  const bool evr = dsyevr_first(in.driver);
  const bool vectors = jobz_wants_vectors(in.jobz);
  Timed t = run_timed(in, [&] {
    // A C-contiguous array is passed directly; any other layout is first gathered with to_vector.
    if (a.is_c_contiguous()) return symmetric_eigh_f64_row_major({a.data, a.size()}, n, evr, vectors);
    const std::vector<double> gathered = a.to_vector();
    return symmetric_eigh_f64_row_major(gathered, n, evr, vectors);
  });
  return to_result(std::move(t), n);
}

EighResult eigh_file_body(const EighFileArgs& in) {
  const std::string trimmed(text::trim(in.path));
  // Rejects a path that is blank after trimming, before the file is read.
  if (trimmed.empty()) fail("path must not be empty");
  const bool evr = dsyevr_first(in.driver);
  const bool vectors = jobz_wants_vectors(in.jobz);
  SquareMatrix m = read_kinship_matrix_file(trimmed);
  Timed t = run_timed(in, [&] { return symmetric_eigh_f64_row_major(m.values, m.n, evr, vectors); });
  return to_result(std::move(t), m.n);
}

EighResult eigh_inplace_body(const EighInplaceArgs& in) {
  const ArrayMut<double, 2>& a = in.a.view;
  check_square(in, a.dim(0), a.dim(1));
  if (!in.a.writable || !(a.is_c_contiguous() || a.is_f_contiguous()))
    fail(in.fn.str() + " expects writable contiguous float64 matrix");
  const size_t n = static_cast<size_t>(a.dim(0));
  const bool evr = dsyevr_first(in.driver);
  const bool vectors = jobz_wants_vectors(in.jobz);
  // LAPACK works directly in the caller's buffer and overwrites it. A Fortran-contiguous symmetric
  // matrix holds the same values as a C-contiguous one, so both layouts are accepted.
  std::span<double> work(a.data, a.size());
  Timed t = run_timed(in, [&] {
    try {
      // Unlike symmetric_eigh_f64_row_major, there is no fallback to the other driver or to
      // quorel; a driver error is rethrown with the driver and jobz prefixed.
      return evr ? run_dsyevr(work, n, vectors) : run_dsyevd(work, n, vectors);
    } catch (const Error& e) {
      fail(std::string("inplace LAPACK eigh failed (driver=") + (evr ? "dsyevr" : "dsyevd") +
           ", jobz=" + (vectors ? "V" : "N") + "): " + e.what());
    }
  });
  return to_result(std::move(t), n);
}

}  // namespace kp::math
