/*
 * Wraps CBLAS matrix products, symmetric rank-k updates, dot and axpy, choosing once per process
 * between OpenBLAS calls and portable loops from KP_VEXO_BLAS_BACKEND. Each product wrapper
 * rejects negative dimensions and buffers shorter than the elements it will touch. That need is
 * measured line by line for OpenBLAS (touched_extent) and as whole leading-dimension columns for
 * the portable path (full_extent). The portable loops sum each element in ascending index order
 * and do not read C when beta is zero. ScopedBlasThreads, BlasThreadsNest and
 * blas_set_num_threads_locked serialize OpenBLAS thread-count changes on one process-wide mutex.
 */
#include "math/blas.hpp"

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/values.hpp"
#include "core/common.hpp"
#include "core/host.hpp"

namespace kp::math {

namespace {

BlasBackend detect_blas_backend() {
  // env_lowercase_value trims and folds ASCII capitals; unset, blank and
  // non-UTF-8 values all mean "auto".
  std::optional<std::string> v = env_lowercase_value("KP_VEXO_BLAS_BACKEND");
  // Only the exact value "vexo" selects the portable back end; anything else, unknown values
  // included, means OpenBLAS.
  if (v && *v == "vexo") return BlasBackend::Vexo;
  return BlasBackend::OpenBlas;
}

// a * b saturating at SIZE_MAX (operands are non-negative).
size_t sat_mul(size_t a, size_t b) {
  size_t r;
  // Saturating makes an oversized ld x cols compare as too large instead of wrapping to a small
  // requirement.
  if (__builtin_mul_overflow(a, b, &r)) return SIZE_MAX;
  return r;
}

// Elements a stored matrix of `rows` x `cols` with leading dimension ld
// touches (0 when empty): column-major lines are columns, row-major lines rows.
size_t touched_extent(bool col_major, int rows, int cols, int ld) {
  if (rows <= 0 || cols <= 0) return 0;
  size_t lines = static_cast<size_t>(col_major ? cols : rows);
  size_t len = static_cast<size_t>(col_major ? rows : cols);
  // A negative ld counts as 0 here; the BLAS call itself still receives the original ld.
  size_t ldu = static_cast<size_t>(ld < 0 ? 0 : ld);
  // The last line starts ld * (lines - 1) in and spans len: column-major 3 x 4 with ld 5 touches 5
  // * 3 + 3 = 18 elements, where full_extent asks for 20.
  size_t e = sat_mul(ldu, lines - 1);
  return e > SIZE_MAX - len ? SIZE_MAX : e + len;
}

size_t full_extent(int ld, int cols) {
  return sat_mul(static_cast<size_t>(ld < 0 ? 0 : ld), static_cast<size_t>(cols < 0 ? 0 : cols));
}

void check_dims(int m, int n, int k) { KP_CHECK(m >= 0 && n >= 0 && k >= 0, "BLAS wrapper: negative dimension"); }

void check_extent(size_t have, size_t need, const char* what) {
  if (have < need) {
    ::kp::panic(__FILE__, __LINE__,
                std::string("BLAS wrapper: buffer ") + what + " holds " + std::to_string(have) + " elements, needs " +
                    std::to_string(need));
  }
}

// The portable general product, one column of C at a time. Every element is
// summed from 0 over p ascending (a multiply, then an add), then stored as
// sum (beta = 0) or sum + beta * C.
template <class T>
void portable_gemm(bool trans_a, bool trans_b, int m, int n, int k, const T* a, int lda, const T* b, int ldb, T beta,
                   T* c, int ldc) {
  // An empty C returns before anything is read; k = 0 only scales C.
  if (m == 0 || n == 0) return;
  const size_t M = static_cast<size_t>(m), N = static_cast<size_t>(n), K = static_cast<size_t>(k);
  const size_t LDA = static_cast<size_t>(lda), LDB = static_cast<size_t>(ldb), LDC = static_cast<size_t>(ldc);
  if (k == 0) {
    for (size_t j = 0; j < N; ++j)
      for (size_t i = 0; i < M; ++i) {
        T& cij = c[j * LDC + i];
        // beta = 0 writes zero without reading C, so whatever C held does not reach the result.
        cij = beta == T(0) ? T(0) : beta * cij;
      }
    return;
  }
  // The column accumulators serve only untransposed A; the transposed path keeps one scalar per
  // entry.
  std::vector<T> sum(trans_a ? 0 : M);
  for (size_t j = 0; j < N; ++j) {
    T* cj = c + j * LDC;
    // Element (p, j) of op(B): B is stored n x k when transposed and k x n otherwise, both
    // column-major.
    auto bpj = [&](size_t p) -> T { return trans_b ? b[p * LDB + j] : b[j * LDB + p]; };
    if (!trans_a) {
      // Column accumulators: sum[i] still adds its terms in ascending p.
      for (size_t i = 0; i < M; ++i) sum[i] = T(0);
      // Walking A one stored column at a time keeps the inner reads contiguous, while each sum[i]
      // still adds its terms in ascending p.
      for (size_t p = 0; p < K; ++p) {
        const T bv = bpj(p);
        const T* ap = a + p * LDA;
        for (size_t i = 0; i < M; ++i) {
          T t = ap[i] * bv;
          sum[i] = sum[i] + t;
        }
      }
      if (beta == T(0)) {
        for (size_t i = 0; i < M; ++i) cj[i] = sum[i];
      } else {
        for (size_t i = 0; i < M; ++i) {
          T t = beta * cj[i];
          cj[i] = sum[i] + t;
        }
      }
    } else {
      // A is stored k x m here, so row i of op(A) is the contiguous stored column ai.
      for (size_t i = 0; i < M; ++i) {
        const T* ai = a + i * LDA;
        T s = T(0);
        if (!trans_b) {
          const T* bj = b + j * LDB;
          for (size_t p = 0; p < K; ++p) {
            T t = ai[p] * bj[p];
            s = s + t;
          }
        } else {
          for (size_t p = 0; p < K; ++p) {
            T t = ai[p] * b[p * LDB + j];
            s = s + t;
          }
        }
        if (beta == T(0)) {
          cj[i] = s;
        } else {
          T t = beta * cj[i];
          cj[i] = s + t;
        }
      }
    }
  }
}

// The portable rank-k update of the upper triangle (i <= j).
template <class T>
void portable_syrk_upper(int n, int k, const T* a, int lda, T* c, int ldc, T beta) {
  if (n == 0) return;
  const size_t N = static_cast<size_t>(n), K = static_cast<size_t>(k);
  const size_t LDA = static_cast<size_t>(lda), LDC = static_cast<size_t>(ldc);
  if (k == 0) {
    for (size_t j = 0; j < N; ++j)
      for (size_t i = 0; i <= j; ++i) {
        T& cij = c[j * LDC + i];
        cij = beta == T(0) ? T(0) : beta * cij;
      }
    return;
  }
  // sum covers rows 0 to j of column j; the lower triangle of C is never read or written.
  std::vector<T> sum(N);
  for (size_t j = 0; j < N; ++j) {
    for (size_t i = 0; i <= j; ++i) sum[i] = T(0);
    for (size_t p = 0; p < K; ++p) {
      const T* ap = a + p * LDA;
      // C(i, j) accumulates A(i, p) * A(j, p) over p, with A stored n x k.
      const T aj = ap[j];
      for (size_t i = 0; i <= j; ++i) {
        T t = ap[i] * aj;
        sum[i] = sum[i] + t;
      }
    }
    T* cj = c + j * LDC;
    if (beta == T(0)) {
      for (size_t i = 0; i <= j; ++i) cj[i] = sum[i];
    } else {
      for (size_t i = 0; i <= j; ++i) {
        T t = beta * cj[i];
        cj[i] = sum[i] + t;
      }
    }
  }
}

// The portable rank-k update C <- A^T A + beta C of the upper triangle: each
// entry is a dot product of two columns of A summed over p ascending.
template <class T>
void portable_syrk_upper_trans(int n, int k, const T* a, int lda, T* c, int ldc, T beta) {
  // No early exit is needed: n = 0 skips the loops, and k = 0 leaves s at 0, so C is zeroed or
  // scaled by beta.
  const size_t N = static_cast<size_t>(n), K = static_cast<size_t>(k);
  const size_t LDA = static_cast<size_t>(lda), LDC = static_cast<size_t>(ldc);
  for (size_t j = 0; j < N; ++j) {
    const T* aj = a + j * LDA;
    T* cj = c + j * LDC;
    for (size_t i = 0; i <= j; ++i) {
      const T* ai = a + i * LDA;
      T s = T(0);
      for (size_t p = 0; p < K; ++p) {
        T t = ai[p] * aj[p];
        s = s + t;
      }
      if (beta == T(0)) {
        cj[i] = s;
      } else {
        T t = beta * cj[i];
        cj[i] = s + t;
      }
    }
  }
}

}  // namespace

BlasBackend blas_backend() {
  static const BlasBackend backend = detect_blas_backend();
  return backend;
}

const char* blas_backend_name() { return blas_backend() == BlasBackend::Vexo ? "vexo" : "openblas"; }

int64_t blas_get_num_threads() {
  // Returns -1 both under Vexo and when OpenBLAS reports a count below 1.
  if (blas_backend() == BlasBackend::Vexo) return -1;
  int t = openblas_get_num_threads();
  return t < 1 ? -1 : static_cast<int64_t>(t);
}

bool blas_set_num_threads(uint64_t n) {
  // Zero is raised to 1 before it is written anywhere.
  if (n == 0) n = 1;
  const std::string text = std::to_string(n);
  static const char* const kVars[] = {"OMP_NUM_THREADS",      "OMP_MAX_THREADS",     "OPENBLAS_NUM_THREADS",
                                      "OPENBLAS_MAX_THREADS", "MKL_NUM_THREADS",     "MKL_MAX_THREADS",
                                      "BLIS_NUM_THREADS",     "NUMEXPR_NUM_THREADS", "VECLIB_MAXIMUM_THREADS",
                                      "KP_MLM_BLAS_THREADS"};
  // Overwrites all ten variables in this process even under Vexo; the return value says only
  // whether OpenBLAS was changed as well.
  for (const char* v : kVars) setenv(v, text.c_str(), 1);
  if (blas_backend() == BlasBackend::Vexo) return false;
  // Clamped to INT_MAX because the OpenBLAS call takes an int.
  openblas_set_num_threads(n > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(n));
  return true;
}

std::mutex& blas_threads_mutex() {
  static std::mutex m;
  return m;
}

ScopedBlasThreads::ScopedBlasThreads(uint64_t threads) {
  // Zero threads makes a no-op guard: no lock, no change, nothing restored.
  if (threads == 0) return;
  // The lock is held for the guard's whole life, so other guards and blas_set_num_threads_locked
  // wait until it is destroyed; under Vexo the lock is still taken.
  lock_ = std::unique_lock<std::mutex>(blas_threads_mutex());
  if (blas_backend() == BlasBackend::OpenBlas) {
    saved_ = openblas_get_num_threads();
    openblas_set_num_threads(threads > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(threads));
    // A saved count of 0 or less is not restored, and the destructor then leaves the last count
    // set.
    restore_ = saved_ > 0;
    set_ = true;
  }
}

ScopedBlasThreads::ScopedBlasThreads(uint64_t threads, HostHeld) {
  if (threads == 0) return;
  // As in the other constructor, but the wait goes through lock_blas_threads_waiting, which
  // releases the host while blocked.
  lock_ = lock_blas_threads_waiting();
  if (blas_backend() == BlasBackend::OpenBlas) {
    saved_ = openblas_get_num_threads();
    openblas_set_num_threads(threads > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(threads));
    restore_ = saved_ > 0;
    set_ = true;
  }
}

void ScopedBlasThreads::use(uint64_t threads) {
  // Changes the count only for a guard that set one; 0 is raised to 1.
  if (!set_) return;
  openblas_set_num_threads(threads > static_cast<uint64_t>(INT_MAX) ? INT_MAX
                                                                    : static_cast<int>(std::max<uint64_t>(threads, 1)));
}

ScopedBlasThreads::~ScopedBlasThreads() {
  // Runs before lock_ is released, since members are destroyed after the destructor body.
  if (restore_) openblas_set_num_threads(saved_);
}

namespace {
// Live BlasThreadsNest guards and the count the first of them read.
struct ThreadsNestState {
  // Number of live active guards.
  uint64_t depth = 0;
  // The count read by the outermost guard, restored when depth returns to 0.
  int saved = 0;
};
ThreadsNestState& threads_nest_state() {
  static ThreadsNestState s;
  return s;
}
}  // namespace

BlasThreadsNest::BlasThreadsNest(uint64_t threads) {
  if (threads == 0 || blas_backend() != BlasBackend::OpenBlas) return;
  // The mutex is held only inside the constructor and destructor, not for the guard's life as in
  // ScopedBlasThreads.
  const std::lock_guard<std::mutex> lock(blas_threads_mutex());
  ThreadsNestState& s = threads_nest_state();
  if (s.depth == 0) s.saved = openblas_get_num_threads();
  ++s.depth;
  active_ = true;
  // Every nested guard sets its own count; leaving an inner guard does not bring back the outer
  // one's count, and only the outermost exit restores saved.
  openblas_set_num_threads(threads > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(threads));
}

BlasThreadsNest::~BlasThreadsNest() {
  if (!active_) return;
  const std::lock_guard<std::mutex> lock(blas_threads_mutex());
  ThreadsNestState& s = threads_nest_state();
  if (--s.depth == 0 && s.saved > 0) openblas_set_num_threads(s.saved);
}

void sgemm_col_major(int order, int trans_a, int trans_b, int m, int n, int k, std::span<const float> a, int lda,
                     std::span<const float> b, int ldb, float beta, std::span<float> c, int ldc) {
  // Negative m, n or k fail here, before any extent is computed, on both paths.
  check_dims(m, n, k);
  const bool ta = trans_a != kNoTrans, tb = trans_b != kNoTrans;
  if (blas_backend() == BlasBackend::OpenBlas) {
    const bool col = order != kRowMajor;
    // op(A) is m x k, so stored A is k x m when transposed; row-major order makes rows the lines
    // that touched_extent strides over.
    check_extent(a.size(), touched_extent(col, ta ? k : m, ta ? m : k, lda), "A");
    check_extent(b.size(), touched_extent(col, tb ? n : k, tb ? k : n, ldb), "B");
    check_extent(c.size(), touched_extent(col, m, n, ldc), "C");
    // alpha is fixed to 1; the order and transpose codes reach CBLAS by plain cast.
    cblas_sgemm(static_cast<CBLAS_ORDER>(order), static_cast<CBLAS_TRANSPOSE>(trans_a),
                static_cast<CBLAS_TRANSPOSE>(trans_b), m, n, k, 1.0f, a.data(), lda, b.data(), ldb, beta, c.data(),
                ldc);
    return;
  }
  // The portable product is column-major only, so a row-major request under Vexo fails here.
  KP_CHECK(order == kColMajor, "Vexo SGEMM fallback expects column-major order");
  check_extent(a.size(), full_extent(lda, ta ? m : k), "A");
  check_extent(b.size(), full_extent(ldb, tb ? k : n), "B");
  check_extent(c.size(), full_extent(ldc, n), "C");
  portable_gemm<float>(ta, tb, m, n, k, a.data(), lda, b.data(), ldb, beta, c.data(), ldc);
}

void dgemm_col_major(int trans_a, int trans_b, int m, int n, int k, std::span<const double> a, int lda,
                     std::span<const double> b, int ldb, std::span<double> c, int ldc) {
  check_dims(m, n, k);
  const bool ta = trans_a != kNoTrans, tb = trans_b != kNoTrans;
  if (blas_backend() == BlasBackend::OpenBlas) {
    check_extent(a.size(), touched_extent(true, ta ? k : m, ta ? m : k, lda), "A");
    check_extent(b.size(), touched_extent(true, tb ? n : k, tb ? k : n, ldb), "B");
    check_extent(c.size(), touched_extent(true, m, n, ldc), "C");
    // Always column-major with alpha 1 and beta 0, so C is overwritten, not accumulated.
    cblas_dgemm(CblasColMajor, static_cast<CBLAS_TRANSPOSE>(trans_a), static_cast<CBLAS_TRANSPOSE>(trans_b), m, n, k,
                1.0, a.data(), lda, b.data(), ldb, 0.0, c.data(), ldc);
    return;
  }
  check_extent(a.size(), full_extent(lda, ta ? m : k), "A");
  check_extent(b.size(), full_extent(ldb, tb ? k : n), "B");
  check_extent(c.size(), full_extent(ldc, n), "C");
  portable_gemm<double>(ta, tb, m, n, k, a.data(), lda, b.data(), ldb, 0.0, c.data(), ldc);
}

void ssyrk_upper_col_major(int n, int k, std::span<const float> a, int lda, std::span<float> c, int ldc, float beta) {
  check_dims(n, n, k);
  if (blas_backend() == BlasBackend::OpenBlas) {
    check_extent(a.size(), touched_extent(true, n, k, lda), "A");
    check_extent(c.size(), touched_extent(true, n, n, ldc), "C");
    // Only the upper triangle of C is updated; the strict lower part keeps what it held.
    cblas_ssyrk(CblasColMajor, CblasUpper, CblasNoTrans, n, k, 1.0f, a.data(), lda, beta, c.data(), ldc);
    return;
  }
  check_extent(a.size(), full_extent(lda, k), "A");
  check_extent(c.size(), full_extent(ldc, n), "C");
  portable_syrk_upper<float>(n, k, a.data(), lda, c.data(), ldc, beta);
}

void dsyrk_upper_col_major(int n, int k, std::span<const double> a, int lda, std::span<double> c, int ldc,
                           double beta) {
  check_dims(n, n, k);
  if (blas_backend() == BlasBackend::OpenBlas) {
    check_extent(a.size(), touched_extent(true, n, k, lda), "A");
    check_extent(c.size(), touched_extent(true, n, n, ldc), "C");
    cblas_dsyrk(CblasColMajor, CblasUpper, CblasNoTrans, n, k, 1.0, a.data(), lda, beta, c.data(), ldc);
    return;
  }
  check_extent(a.size(), full_extent(lda, k), "A");
  check_extent(c.size(), full_extent(ldc, n), "C");
  portable_syrk_upper<double>(n, k, a.data(), lda, c.data(), ldc, beta);
}

void ssyrk_upper_col_major_trans(int n, int k, std::span<const float> a, int lda, std::span<float> c, int ldc,
                                 float beta) {
  check_dims(n, n, k);
  if (blas_backend() == BlasBackend::OpenBlas) {
    // With CblasTrans, A is stored k x n and the update is A^T A.
    check_extent(a.size(), touched_extent(true, k, n, lda), "A");
    check_extent(c.size(), touched_extent(true, n, n, ldc), "C");
    cblas_ssyrk(CblasColMajor, CblasUpper, CblasTrans, n, k, 1.0f, a.data(), lda, beta, c.data(), ldc);
    return;
  }
  check_extent(a.size(), full_extent(lda, n), "A");
  check_extent(c.size(), full_extent(ldc, n), "C");
  portable_syrk_upper_trans<float>(n, k, a.data(), lda, c.data(), ldc, beta);
}

std::unique_lock<std::mutex> lock_blas_threads_waiting() {
  // A free mutex is taken without releasing the host; only a contended lock goes through
  // HostReleased.
  std::unique_lock<std::mutex> lock(blas_threads_mutex(), std::try_to_lock);
  if (!lock.owns_lock()) {
    // The HostReleased scope covers only the blocking wait and ends before the lock is returned.
    HostReleased released;
    lock.lock();
  }
  return lock;
}

bool blas_set_num_threads_locked(uint64_t n) {
  // The lock is held only for this one change; the guard objects hold it longer.
  auto lock = lock_blas_threads_waiting();
  return blas_set_num_threads(n);
}

double ddot(size_t n, const double* x, const double* y) {
  // n must fit the int the CBLAS call takes, so longer runs fail even on the portable path.
  KP_CHECK(n < (size_t{1} << 31), "ddot: length beyond the 32-bit BLAS interface");
  if (n == 0) return 0.0;
  // Unit strides only; the portable loop adds products in ascending i, a multiply and then an add.
  if (blas_backend() == BlasBackend::OpenBlas) return cblas_ddot(static_cast<int>(n), x, 1, y, 1);
  double s = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double t = x[i] * y[i];
    s = s + t;
  }
  return s;
}

void daxpy(size_t n, double alpha, const double* x, double* y) {
  KP_CHECK(n < (size_t{1} << 31), "daxpy: length beyond the 32-bit BLAS interface");
  if (n == 0) return;
  if (blas_backend() == BlasBackend::OpenBlas) {
    cblas_daxpy(static_cast<int>(n), alpha, x, 1, y, 1);
    return;
  }
  // The portable form fuses each multiply and add into a single rounding through std::fma.
  for (size_t i = 0; i < n; ++i) y[i] = std::fma(alpha, x[i], y[i]);
}

}  // namespace kp::math
