// Dense products and the BLAS back end.
//
// The back end is chosen once per process from KP_VEXO_BLAS_BACKEND on first
// use: the value "vexo" (trimmed, any case) selects the portable loops of this
// module, anything else the linked OpenBLAS (CBLAS). The product wrappers ask
// for it on every call; under OpenBLAS each makes exactly one CBLAS call.
//
// OpenBLAS's thread count is process-wide. Whoever changes it takes
// blas_threads_mutex() for the whole save / set / restore (ScopedBlasThreads
// does all three). Never wait for that mutex while holding the interpreter
// lock, and never call into Python while holding it.
// Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

namespace kp::math {

enum class BlasBackend { OpenBlas, Vexo };

// The process-wide back end (chosen on the first call from any thread).
BlasBackend blas_backend();
// "openblas" or "vexo".
const char* blas_backend_name();
inline bool blas_is_portable() { return blas_backend() == BlasBackend::Vexo; }

// OpenBLAS: openblas_get_num_threads(), values below 1 reported as -1.
// Portable back end: -1.
int64_t blas_get_num_threads();

// Writes n (0 counts as 1) as decimal text to the ten thread-count variables
// (OMP_NUM_THREADS ... KP_MLM_BLAS_THREADS), then, under OpenBLAS, calls
// openblas_set_num_threads(min(n, INT32_MAX)) and returns true; the portable
// back end returns false. Takes no lock: hold blas_threads_mutex().
bool blas_set_num_threads(uint64_t n);

// The one lock for the process-wide BLAS thread count and its variables.
std::mutex& blas_threads_mutex();

// Takes blas_threads_mutex() for a caller that holds the interpreter lock:
// other interpreter threads run while it waits, so a thread that holds the
// BLAS lock and needs the interpreter (a progress callback) can go on.
std::unique_lock<std::mutex> lock_blas_threads_waiting();

// blas_set_num_threads under lock_blas_threads_waiting().
bool blas_set_num_threads_locked(uint64_t n);

// For threads > 0: holds blas_threads_mutex() for its lifetime and, under
// OpenBLAS, sets the OpenBLAS thread count to `threads`, restoring the count
// read before on destruction. threads = 0 leaves the count alone and takes no
// lock. Environment variables are not touched.
class ScopedBlasThreads {
 public:
  explicit ScopedBlasThreads(uint64_t threads);
  // The same for a caller that holds the interpreter lock: the BLAS lock is
  // taken with lock_blas_threads_waiting().
  struct HostHeld {};
  ScopedBlasThreads(uint64_t threads, HostHeld);
  ~ScopedBlasThreads();
  // Sets the OpenBLAS thread count (min(threads, INT32_MAX), at least 1) for
  // the rest of the scope, for example one thread while a pool runs many
  // small products at once. Nothing for a scope of 0 threads or under the
  // portable back end; the destructor restores the count read at the start.
  void use(uint64_t threads);
  ScopedBlasThreads(const ScopedBlasThreads&) = delete;
  ScopedBlasThreads& operator=(const ScopedBlasThreads&) = delete;

 private:
  std::unique_lock<std::mutex> lock_;
  int saved_ = 0;
  bool restore_ = false;
  bool set_ = false;  // this scope set the count
};

// The OpenBLAS thread count for a long run that may overlap other runs in
// other threads: the count is changed under blas_threads_mutex() but the
// mutex is not held between the changes. A process-wide nesting count makes
// the first live guard save the count (when above 0), every guard set its
// own request min(threads, INT32_MAX), and the last guard to end restore the
// saved count. threads = 0 and the portable back end do nothing.
// Environment variables are not touched.
class BlasThreadsNest {
 public:
  explicit BlasThreadsNest(uint64_t threads);
  ~BlasThreadsNest();
  BlasThreadsNest(const BlasThreadsNest&) = delete;
  BlasThreadsNest& operator=(const BlasThreadsNest&) = delete;

 private:
  bool active_ = false;
};

// CBLAS codes.
inline constexpr int kRowMajor = 101;
inline constexpr int kColMajor = 102;
inline constexpr int kNoTrans = 111;
inline constexpr int kTrans = 112;
inline constexpr int kUpper = 121;

// Buffer extents. The portable loops require (and check) the full extents:
//   product A: lda x (k if A not transposed else m); B: ldb x (n if not
//   transposed else k); C: ldc x n; rank-k A: lda x k; C: ldc x n.
// The OpenBLAS path checks only the elements the product touches, so a C
// tile inside a larger matrix may end at its last element.
// A span too short is an internal error (panic), never a read past the end.
// Portable loops: one multiply then one add per term, summed in ascending p in
// the element precision; codes other than 111 read as transpose; beta = 0
// ignores the old C (NaN and inf there do not propagate), as reference BLAS.
// All wrappers are re-entrant; the portable loops run on the calling thread.

// C <- op(A) op(B) + beta C, op(A) m x k, op(B) k x n, C m x n, alpha 1.
// The portable loops accept column-major order only: a row-major request
// panics with "Vexo SGEMM fallback expects column-major order".
void sgemm_col_major(int order, int trans_a, int trans_b, int m, int n, int k, std::span<const float> a, int lda,
                     std::span<const float> b, int ldb, float beta, std::span<float> c, int ldc);

// C <- op(A) op(B), column-major, double precision, beta 0 (old C ignored).
void dgemm_col_major(int trans_a, int trans_b, int m, int n, int k, std::span<const double> a, int lda,
                     std::span<const double> b, int ldb, std::span<double> c, int ldc);

// Upper triangle of the n x n column-major C <- A A^T + beta C, A n x k not
// transposed. The strictly lower triangle of C is never written.
void ssyrk_upper_col_major(int n, int k, std::span<const float> a, int lda, std::span<float> c, int ldc, float beta);
void dsyrk_upper_col_major(int n, int k, std::span<const double> a, int lda, std::span<double> c, int ldc,
                           double beta);
// Upper triangle of the n x n column-major C <- A^T A + beta C, A k x n
// column-major (lda >= k): entry (i, j) is the dot product of columns i and j
// of A, i.e. of rows i and j of a row-major n x k matrix with row stride lda.
void ssyrk_upper_col_major_trans(int n, int k, std::span<const float> a, int lda, std::span<float> c, int ldc,
                                 float beta);

// Level-1 vectors of n < 2^31 elements (the CBLAS interface takes 32-bit
// lengths; a longer n panics), unit strides, both buffers n long.
// x . y: OpenBLAS cblas_ddot (its own summation order and threads); the
// portable back end sums x[i] * y[i] in index order, one multiply then one add.
double ddot(size_t n, const double* x, const double* y);
// y <- y + alpha x: OpenBLAS cblas_daxpy; the portable back end
// y[i] = fma(alpha, x[i], y[i]) in index order.
void daxpy(size_t n, double alpha, const double* x, double* y);

}  // namespace kp::math
