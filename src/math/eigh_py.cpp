// Python entries of the symmetric eigen-decomposition: a seeded test matrix,
// a NumPy array (copied or in place) and a matrix file. Each reports the BLAS
// back end, the path label, the BLAS thread counts before, during and after,
// and the seconds of the decomposition. All keep the interpreter lock.
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "io/text/text.hpp"
#include "math/blas.hpp"
#include "math/blas_py.hpp"
#include "math/eigh.hpp"
#include "math/matrix_file.hpp"
#include "py/bind.hpp"

namespace kp::py {
namespace {

using math::EighOutput;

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
Timed run_timed(const char* fname, uint64_t threads, bool require_lapack, Decompose&& decompose) {
  Timed t;
  t.backend = math::blas_backend_name();
  std::exception_ptr failure;
  {
    auto lock = lock_blas_threads_holding_gil();
    t.before = math::blas_get_num_threads();
    if (threads > 0) math::blas_set_num_threads(threads);
    t.during = math::blas_get_num_threads();
    const auto t0 = std::chrono::steady_clock::now();
    try {
      t.out = decompose();
    } catch (...) {
      failure = std::current_exception();
    }
    if (threads > 0 && t.before > 0) math::blas_set_num_threads(static_cast<uint64_t>(t.before));
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    t.seconds = static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
    t.after = math::blas_get_num_threads();
  }
  if (failure) std::rethrow_exception(failure);
  t.lapack = std::string_view(t.out.label).starts_with("lapack_");
  if (require_lapack && !t.lapack) fail(std::string(fname) + " expected LAPACK backend, got " + t.out.label);
  return t;
}

using EighResult = std::tuple<OwnedArray<double>, std::optional<OwnedArray<double>>, std::string, std::string,
                              uint64_t, int64_t, int64_t, int64_t, bool, double>;

EighResult to_result(Timed&& t, size_t n) {
  return EighResult(std::move(t.out.values), std::move(t.out.vectors), std::move(t.backend), t.out.label,
                    static_cast<uint64_t>(n), t.before, t.during, t.after, t.lapack, t.seconds);
}

bool dsyevr_first(const std::optional<std::string>& driver) {
  return math::driver_is_dsyevr(driver ? std::string_view(*driver) : std::string_view("auto"));
}

std::string shape_error(const char* fname, int64_t rows, int64_t cols) {
  return std::string(fname) + " expects a non-empty square matrix; got shape=(" + std::to_string(rows) + ", " +
         std::to_string(cols) + ")";
}

const auto kEighDebug = function(
    sig("vexo_eigh_debug_f64", arg<uint64_t>("n", 2048), arg<uint64_t>("threads", 0),
        arg<uint64_t>("seed", 20260501), opt<std::string>("driver"), arg<std::string>("jobz", "V"),
        arg<bool>("require_lapack", false)),
    [](uint64_t n, uint64_t threads, uint64_t seed, std::optional<std::string> driver, std::string jobz,
       bool require_lapack) {
      if (n == 0) fail("n must be > 0");
      const bool evr = dsyevr_first(driver);
      const bool vectors = math::jobz_wants_vectors(jobz);
      const std::vector<double> m = math::eigh_debug_matrix(static_cast<size_t>(n), seed);
      Timed t = run_timed("vexo_eigh_debug_f64", threads, require_lapack, [&] {
        return math::symmetric_eigh_f64_row_major(m, static_cast<size_t>(n), evr, vectors);
      });
      const double lo = t.out.values[0];
      const double hi = t.out.values[t.out.values.size() - 1];
      return std::make_tuple(t.backend, std::string(t.out.label), std::string(vectors ? "V" : "N"), n, t.before,
                             t.during, t.after, t.lapack, t.seconds, lo, hi);
    })
                           .hold_gil();

const auto kEighFromArray = function(
    sig("vexo_eigh_from_array_f64", arg<ArrayRef<double, 2>>("a"), arg<uint64_t>("threads", 0),
        opt<std::string>("driver"), arg<std::string>("jobz", "V"), arg<bool>("require_lapack", false)),
    [](ArrayRef<double, 2> a, uint64_t threads, std::optional<std::string> driver, std::string jobz,
       bool require_lapack) {
      const char* fname = "vexo_eigh_from_array_f64";
      if (a.dim(0) != a.dim(1) || a.dim(0) == 0) fail(shape_error(fname, a.dim(0), a.dim(1)));
      const size_t n = static_cast<size_t>(a.dim(0));
      const bool evr = dsyevr_first(driver);
      const bool vectors = math::jobz_wants_vectors(jobz);
      Timed t = run_timed(fname, threads, require_lapack, [&] {
        if (a.is_c_contiguous())
          return math::symmetric_eigh_f64_row_major({a.data, a.size()}, n, evr, vectors);
        const std::vector<double> gathered = a.to_vector();
        return math::symmetric_eigh_f64_row_major(gathered, n, evr, vectors);
      });
      return to_result(std::move(t), n);
    })
                               .hold_gil();

const auto kEighFromFile = function(
    sig("vexo_eigh_from_matrix_file_f64", arg<std::string>("path"), arg<uint64_t>("threads", 0),
        opt<std::string>("driver"), arg<std::string>("jobz", "V"), arg<bool>("require_lapack", false)),
    [](std::string path, uint64_t threads, std::optional<std::string> driver, std::string jobz,
       bool require_lapack) {
      const std::string trimmed(text::trim(path));
      if (trimmed.empty()) fail("path must not be empty");
      const bool evr = dsyevr_first(driver);
      const bool vectors = math::jobz_wants_vectors(jobz);
      math::SquareMatrix m = math::read_kinship_matrix_file(trimmed);
      Timed t = run_timed("vexo_eigh_from_matrix_file_f64", threads, require_lapack, [&] {
        return math::symmetric_eigh_f64_row_major(m.values, m.n, evr, vectors);
      });
      return to_result(std::move(t), m.n);
    })
                              .hold_gil();

// The array is taken as an object: the in-place run must accept any writable
// contiguous float64 matrix without registering a borrow, and must report a
// read-only or strided one with its own message.
const auto kEighInplace = function(
    sig("vexo_eigh_from_array_f64_inplace", arg<Object>("a"), arg<uint64_t>("threads", 0),
        opt<std::string>("driver"), arg<std::string>("jobz", "V"), arg<bool>("require_lapack", false)),
    [](Object obj, uint64_t threads, std::optional<std::string> driver, std::string jobz, bool require_lapack) {
      const char* fname = "vexo_eigh_from_array_f64_inplace";
      ArrayRef<double, 2> a;
      {
        detail::BorrowScope probe;
        if (!FromPy<ArrayRef<double, 2>>::convert(obj.ptr, a, "a", probe)) {
          detail::wrap_conversion_error("a");
          throw_python_error();
        }
      }
      if (a.dim(0) != a.dim(1) || a.dim(0) == 0) fail(shape_error(fname, a.dim(0), a.dim(1)));
      Py_buffer buf;
      if (PyObject_GetBuffer(obj.ptr, &buf, PyBUF_WRITABLE | PyBUF_ANY_CONTIGUOUS) != 0) {
        PyErr_Clear();
        fail(std::string(fname) + " expects writable contiguous float64 matrix");
      }
      PyBuffer_Release(&buf);
      const size_t n = static_cast<size_t>(a.dim(0));
      const bool evr = dsyevr_first(driver);
      const bool vectors = math::jobz_wants_vectors(jobz);
      std::span<double> work(const_cast<double*>(a.data), a.size());
      Timed t = run_timed(fname, threads, require_lapack, [&] {
        try {
          return evr ? math::run_dsyevr(work, n, vectors) : math::run_dsyevd(work, n, vectors);
        } catch (const Error& e) {
          fail(std::string("inplace LAPACK eigh failed (driver=") + (evr ? "dsyevr" : "dsyevd") +
               ", jobz=" + (vectors ? "V" : "N") + "): " + e.what());
        }
      });
      return to_result(std::move(t), n);
    })
                             .hold_gil();

}  // namespace

KP_EXPORT_FUNCTION(fn_vexo_eigh_debug_f64, kEighDebug);
KP_EXPORT_FUNCTION(fn_vexo_eigh_from_array_f64, kEighFromArray);
KP_EXPORT_FUNCTION(fn_vexo_eigh_from_matrix_file_f64, kEighFromFile);
KP_EXPORT_FUNCTION(fn_vexo_eigh_from_array_f64_inplace, kEighInplace);

}  // namespace kp::py
