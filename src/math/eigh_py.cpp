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

// Holds one decomposition's output with the back end name and the BLAS thread counts, which stay
// -1 until read, plus whether a LAPACK path ran and the elapsed seconds.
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
  // The failure is held rather than let out at once, so that the thread count below is restored
  // and the lock released before it propagates; require_lapack is checked only after a run that
  // succeeded.
  std::exception_ptr failure;
  {
    auto lock = lock_blas_threads_holding_gil();
    t.before = math::blas_get_num_threads();
    // threads of 0 leaves the count untouched, so `during` then equals `before`.
    if (threads > 0) math::blas_set_num_threads(threads);
    t.during = math::blas_get_num_threads();
    const auto t0 = std::chrono::steady_clock::now();
    try {
      t.out = decompose();
    } catch (...) {
      failure = std::current_exception();
    }
    // Restores only when this call changed the count and the saved count was positive.
    if (threads > 0 && t.before > 0) math::blas_set_num_threads(static_cast<uint64_t>(t.before));
    // The elapsed time includes the restore call; it is split into whole seconds and a nanosecond
    // remainder, e.g. 2.5 s gives secs=2 and nanos=500000000, then 2 + 0.5 = 2.5.
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    t.seconds = static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
    // Read while the lock is still held, so it reports the restored count, not one another caller
    // may have set since.
    t.after = math::blas_get_num_threads();
  }
  if (failure) std::rethrow_exception(failure);
  // Any label beginning with "lapack_" counts, e.g. "lapack_dsyevd_openblas"; "quorel" and "empty"
  // do not.
  t.lapack = std::string_view(t.out.label).starts_with("lapack_");
  if (require_lapack && !t.lapack) fail(std::string(fname) + " expected LAPACK backend, got " + t.out.label);
  return t;
}

using EighResult = std::tuple<OwnedArray<double>, std::optional<OwnedArray<double>>, std::string, std::string,
                              uint64_t, int64_t, int64_t, int64_t, bool, double>;

// Moves values, vectors and backend out of t, so t must not be read afterwards; the static label
// is copied into a string.
EighResult to_result(Timed&& t, size_t n) {
  return EighResult(std::move(t.out.values), std::move(t.out.vectors), std::move(t.backend), t.out.label,
                    static_cast<uint64_t>(n), t.before, t.during, t.after, t.lapack, t.seconds);
}

// An absent driver is read as "auto", which driver_is_dsyevr does not accept, so dsyevd is tried
// first.
bool dsyevr_first(const std::optional<std::string>& driver) {
  return math::driver_is_dsyevr(driver ? std::string_view(*driver) : std::string_view("auto"));
}

// For a 3 x 4 array the message ends with "got shape=(3, 4)".
std::string shape_error(const char* fname, int64_t rows, int64_t cols) {
  return std::string(fname) + " expects a non-empty square matrix; got shape=(" + std::to_string(rows) + ", " +
         std::to_string(cols) + ")";
}

// The options every entry takes, and the function's name for its messages.
struct EighOptions {
  FnName fn;
  uint64_t threads;
  std::optional<std::string> driver;
  std::string jobz;
  bool require_lapack;
};
// The default of 0 keeps whatever BLAS thread count is already set.
auto threads_arg() { return arg<&EighOptions::threads>("threads", 0); }
auto eigh_options() {
  return group(fn_name<&EighOptions::fn>(), opt<&EighOptions::driver>("driver"), arg<&EighOptions::jobz>("jobz", "V"),
               arg<&EighOptions::require_lapack>("require_lapack", false));
}

struct DebugIn : EighOptions {
  uint64_t n;
  uint64_t seed;
};
struct ArrayIn : EighOptions {
  ArrayRef<double, 2> a;
};
struct FileIn : EighOptions {
  std::string path;
};
// Borrowed for writing when the caller's array is writable; a read-only one
// is refused with this entry's own message.
struct InplaceIn : EighOptions {
  ArrayMaybeMut<double, 2> a;
};

auto debug_eigh(const DebugIn& in) {
  // Refused before the test matrix is built.
  if (in.n == 0) fail("n must be > 0");
  const bool evr = dsyevr_first(in.driver);
  const bool vectors = math::jobz_wants_vectors(in.jobz);
  const std::vector<double> m = math::eigh_debug_matrix(static_cast<size_t>(in.n), in.seed);
  Timed t = run_timed(in.fn.text, in.threads, in.require_lapack, [&] {
    return math::symmetric_eigh_f64_row_major(m, static_cast<size_t>(in.n), evr, vectors);
  });
  // Values come back ascending, so the first is the lowest and the last the highest; n > 0 keeps
  // the array non-empty.
  const double lo = t.out.values[0];
  const double hi = t.out.values[t.out.values.size() - 1];
  // Reports the parsed jobz as "V" or "N", not the text the caller passed.
  return std::make_tuple(t.backend, std::string(t.out.label), std::string(vectors ? "V" : "N"), in.n, t.before,
                         t.during, t.after, t.lapack, t.seconds, lo, hi);
}

EighResult array_eigh(const ArrayIn& in) {
  const ArrayRef<double, 2>& a = in.a;
  // A 0 x 0 array is refused along with non-square ones.
  if (a.dim(0) != a.dim(1) || a.dim(0) == 0) fail(shape_error(in.fn.text, a.dim(0), a.dim(1)));
  const size_t n = static_cast<size_t>(a.dim(0));
  const bool evr = dsyevr_first(in.driver);
  const bool vectors = math::jobz_wants_vectors(in.jobz);
  Timed t = run_timed(in.fn.text, in.threads, in.require_lapack, [&] {
    // A C-contiguous array is read in place; any other layout is first gathered into a row-major
    // copy, inside the timed region, so the copy counts toward the seconds.
    if (a.is_c_contiguous()) return math::symmetric_eigh_f64_row_major({a.data, a.size()}, n, evr, vectors);
    const std::vector<double> gathered = a.to_vector();
    return math::symmetric_eigh_f64_row_major(gathered, n, evr, vectors);
  });
  return to_result(std::move(t), n);
}

EighResult file_eigh(const FileIn& in) {
  // The path is trimmed before the empty check and the read, so a path made only of spaces fails.
  const std::string trimmed(text::trim(in.path));
  if (trimmed.empty()) fail("path must not be empty");
  const bool evr = dsyevr_first(in.driver);
  const bool vectors = math::jobz_wants_vectors(in.jobz);
  // The file is read outside the BLAS lock and the timing.
  math::SquareMatrix m = math::read_kinship_matrix_file(trimmed);
  Timed t = run_timed(in.fn.text, in.threads, in.require_lapack, [&] {
    return math::symmetric_eigh_f64_row_major(m.values, m.n, evr, vectors);
  });
  return to_result(std::move(t), m.n);
}

// Runs exactly one driver on the caller's buffer, with no second driver and no portable fallback,
// since the first attempt overwrites the only copy of the input.
EighResult inplace_eigh(const InplaceIn& in) {
  const ArrayMut<double, 2>& a = in.a.view;
  if (a.dim(0) != a.dim(1) || a.dim(0) == 0) fail(shape_error(in.fn.text, a.dim(0), a.dim(1)));
  // A Fortran-ordered buffer read row-major is the transpose, so for it the driver reads the
  // array's upper triangle.
  if (!in.a.writable || !(a.is_c_contiguous() || a.is_f_contiguous()))
    fail(in.fn.str() + " expects writable contiguous float64 matrix");
  const size_t n = static_cast<size_t>(a.dim(0));
  const bool evr = dsyevr_first(in.driver);
  const bool vectors = math::jobz_wants_vectors(in.jobz);
  // This span covers the caller's own memory, which the driver overwrites.
  std::span<double> work(a.data, a.size());
  Timed t = run_timed(in.fn.text, in.threads, in.require_lapack, [&] {
    try {
      return evr ? math::run_dsyevr(work, n, vectors) : math::run_dsyevd(work, n, vectors);
    } catch (const Error& e) {
      // Wraps the driver's message, e.g. "inplace LAPACK eigh failed (driver=dsyevd, jobz=V): "
      // followed by the original text.
      fail(std::string("inplace LAPACK eigh failed (driver=") + (evr ? "dsyevr" : "dsyevd") +
           ", jobz=" + (vectors ? "V" : "N") + "): " + e.what());
    }
  });
  return to_result(std::move(t), n);
}

}  // namespace

// Every entry keeps the interpreter lock for the whole call, which is what run_timed's
// lock_blas_threads_holding_gil expects.
KP_EXPORT_FUNCTION(fn_vexo_eigh_debug_f64,
                   function(sig<DebugIn>("vexo_eigh_debug_f64", arg<&DebugIn::n>("n", 2048), threads_arg(),
                                         arg<&DebugIn::seed>("seed", 20260501), eigh_options()),
                            debug_eigh)
                       .hold_gil());
KP_EXPORT_FUNCTION(fn_vexo_eigh_from_array_f64,
                   function(sig<ArrayIn>("vexo_eigh_from_array_f64", arg<&ArrayIn::a>("a"), threads_arg(),
                                         eigh_options()),
                            array_eigh)
                       .hold_gil());
KP_EXPORT_FUNCTION(fn_vexo_eigh_from_matrix_file_f64,
                   function(sig<FileIn>("vexo_eigh_from_matrix_file_f64", arg<&FileIn::path>("path"), threads_arg(),
                                        eigh_options()),
                            file_eigh)
                       .hold_gil());
KP_EXPORT_FUNCTION(fn_vexo_eigh_from_array_f64_inplace,
                   function(sig<InplaceIn>("vexo_eigh_from_array_f64_inplace", arg<&InplaceIn::a>("a"), threads_arg(),
                                           eigh_options()),
                            inplace_eigh)
                       .hold_gil());

}  // namespace kp::py
