// Test-only entries over the mixed-model core: the likelihoods and the GLS
// fit at one x, dot_f64 and the logarithm at a chosen vector level, the Brent
// search on a parabola, the genetic model codes, the rotation, the per-marker entries
// run with the vector level capped, and the AI-REML trace probes. Registered in the test module's table.
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/common.hpp"
#include "math/lmm/aireml.hpp"
#include "math/lmm/lmm.hpp"
#include "py/bind.hpp"
#include "stats/lmm/lmm.hpp"

namespace kp::py::lmmfix {
namespace {

// Scope guard for the vector level. The constructor keeps what lmm_level_cap returns for the new
// level, and the destructor hands that value back. An entry that builds one at its top runs at the
// capped level, and the previous setting comes back when the entry returns, including when a
// fail() throws.
struct LevelCap {
  // The value lmm_level_cap returned when this guard was built. The destructor passes it back
  // unchanged.
  int old;
  explicit LevelCap(int level) : old(lmm::lmm_level_cap(level)) {}
  ~LevelCap() { lmm::lmm_level_cap(old); }
};

// The returned RotatedData only views the caller's arrays, so those arrays must outlive it. The
// covariate count is xcov's column count. n is taken as given and is not checked against the
// lengths of s or y.
lmm::RotatedData data_of(ArrayRef<double, 1> s, ArrayRef<double, 2> xcov, ArrayRef<double, 1> y, uint64_t n) {
  // xcov is passed on as one flat span of xcov.size() values starting at xcov.data. That only
  // means rows in order when the array is row-major and contiguous. A column-major or strided view
  // would pair the wrong values.
  if (!xcov.is_c_contiguous()) fail("xcov must be C-ordered here");
  return lmm::RotatedData{s.span(), std::span<const double>(xcov.data, xcov.size()), y.span(), n,
                          static_cast<size_t>(xcov.dim(1))};
}

// (reml, ml, beta, se, lambda) at x; the marker is optional for the two
// likelihoods (the GLS fit then reports NaN). n is given apart from the
// lengths, so that a marker of another length reaches the likelihoods.
std::tuple<double, double, double, double, double> model_at(ArrayRef<double, 1> s, ArrayRef<double, 2> xcov,
                                                            ArrayRef<double, 1> y, double x,
                                                            std::optional<ArrayRef<double, 1>> marker, uint64_t n,
                                                            int64_t level) {
  // The cap is set before the data are built and is held until the tuple is returned. It therefore
  // covers both likelihoods and the GLS fit.
  LevelCap cap(static_cast<int>(level));
  const lmm::RotatedData d = data_of(s, xcov, y, n);
  // g stays empty when no marker is given. Both likelihoods receive it as it is.
  std::optional<std::span<const double>> g;
  if (marker) g = marker->span();
  const double reml = lmm::reml_loglike_rotated(d, x, g);
  const double ml = lmm::ml_loglike_rotated(d, x, g);
  // f starts as all NaN. It keeps those values unless the marker is long enough for the fit.
  double nan = std::numeric_limits<double>::quiet_NaN();
  lmm::GlsFit f{nan, nan, nan};
  // The fit runs only when the marker holds at least n values. For example, with n = 100 and an
  // 80-value marker, both likelihoods still see the marker, but beta, se and lambda come back as
  // NaN.
  if (g && g->size() >= n) f = lmm::gls_fit_rotated(d, x, *g);
  return {reml, ml, f.beta, f.se, f.lambda};
}

// level defaults to 9 and the marker may be omitted. The order of the names here fixes the Python
// argument order for model_at.
const auto kModel = function(sig("lmmfix_model_at", arg<ArrayRef<double, 1>>("s"), arg<ArrayRef<double, 2>>("xcov"),
                                 arg<ArrayRef<double, 1>>("y_rot"), arg<double>("x"),
                                 opt<ArrayRef<double, 1>>("marker"), arg<uint64_t>("n"), arg<int64_t>("level", 9)),
                             model_at);

// dot_f64 is computed under a level cap, default 9. This lets the same vectors be summed at
// different levels and the results compared.
const auto kDot = function(sig("lmmfix_dot", arg<ArrayRef<double, 1>>("a"), arg<ArrayRef<double, 1>>("b"),
                               arg<int64_t>("level", 9)),
                           [](ArrayRef<double, 1> a, ArrayRef<double, 1> b, int64_t level) {
                             LevelCap cap(static_cast<int>(level));
                             return lmm::dot_f64(a.span(), b.span());
                           });

// No level cap is set here, so ln_f64 runs at whatever level is current. The input is copied to a
// vector, mapped element by element, and returned as a new array, so the caller's array is
// untouched.
const auto kLn = function(sig("lmmfix_ln", arg<ArrayRef<double, 1>>("x")), [](ArrayRef<double, 1> x) {
  std::vector<double> v = x.to_vector();
  for (double& e : v) e = lmm::ln_f64(e);
  return OwnedArray<double>::from_vector(v);
});

// Brent search on the cost a (x - c)^2 + b; returns (x, fx, points evaluated).
const auto kBrent = function(
    sig("lmmfix_brent_parabola", arg<double>("a"), arg<double>("c"), arg<double>("b"), arg<double>("low"),
        arg<double>("high"), arg<double>("tol"), arg<uint64_t>("max_iter")),
    [](double a, double c, double b, double low, double high, double tol, uint64_t max_iter) {
      // Every x the search asks for is recorded in call order, repeats included. The returned
      // array's length is therefore the number of cost evaluations.
      std::vector<double> points;
      // The cost closure captures points by reference. It is only used inside this call, before
      // points is moved into the result.
      const lmm::BrentResult r = lmm::brent_log10_lambda(
          [&](double x) {
            points.push_back(x);
            return a * (x - c) * (x - c) + b;
          },
          low, high, tol, max_iter);
      // r.x and r.fx are whatever brent_log10_lambda reports. They are returned alongside the
      // evaluation trace so tests can check both where it stopped and how it got there.
      return std::make_tuple(r.x, r.fx, OwnedArray<double>::from_vector(points));
    });

const auto kNullFit = function(
    sig("lmmfix_null_fit", arg<ArrayRef<double, 1>>("s"), arg<ArrayRef<double, 2>>("xcov"),
        arg<ArrayRef<double, 1>>("y_rot"), arg<double>("low"), arg<double>("high"), arg<double>("tol", 1e-2),
        arg<uint64_t>("max_iter", 50)),
    [](ArrayRef<double, 1> s, ArrayRef<double, 2> xcov, ArrayRef<double, 1> y, double low, double high, double tol,
       uint64_t max_iter) {
      // valid starts at 0 and is filled through the pointer by brent_reml_log10_lambda.
      uint64_t valid = 0;
      // Unlike model_at, n here is y's length, and no level cap is set. The search runs at the
      // current level. tol and max_iter default to 1e-2 and 50.
      const lmm::NullModelFit f = lmm::brent_reml_log10_lambda(data_of(s, xcov, y, y.dim(0)), low, high, tol,
                                                               max_iter, &valid);
      return std::make_tuple(f.log10_lambda, f.reml, f.ml, valid);
    });

// The parsed model is returned as its integer enum value, so tests compare codes as plain numbers.
const auto kModelCode = function(sig("lmmfix_genetic_model", arg<std::string>("text")),
                                 [](const std::string& t) { return static_cast<int64_t>(lmm::parse_genetic_model(t)); });

const auto kRecode = function(sig("lmmfix_recode", arg<std::string>("model"), arg<ArrayRef<float, 1>>("x")),
                              [](const std::string& model, ArrayRef<float, 1> x) {
                                // The model text is parsed once, and every element is recoded with
                                // that same model. The result is a new float array of the same
                                // length.
                                const lmm::GeneticModel m = lmm::parse_genetic_model(model);
                                std::vector<float> v = x.to_vector();
                                for (float& e : v) e = lmm::recode_dosage(m, e);
                                return OwnedArray<float>::from_vector(v);
                              });

// rotate_marker_block at a level, split for `workers` workers, on `threads` threads.
const auto kRotate = function(
    sig("lmmfix_rotate", arg<ArrayRef<float, 2>>("g"), arg<ArrayRef<float, 2>>("u_t"),
        arg<uint64_t>("workers"), arg<int64_t>("level", 9), arg<uint64_t>("threads", 0)),
    [](ArrayRef<float, 2> g, ArrayRef<float, 2> u_t, uint64_t workers, int64_t level, uint64_t threads) {
      // The cap is held across the whole parallel run, so every thread's share of the rotation
      // sees the same level.
      LevelCap cap(static_cast<int>(level));
      // t is g's row count and n its column count. The kernel receives them as plain sizes.
      const size_t t = static_cast<size_t>(g.dim(0)), n = static_cast<size_t>(g.dim(1));
      // u_t must be square with side equal to g's column count. g's row count is not checked
      // against anything.
      if (u_t.dim(0) != g.dim(1) || u_t.dim(1) != g.dim(1)) fail("u_t must be n x n");
      // gc and uc supply the data pointers handed to rotate_marker_block.
      const Contig<float, 2> gc(g), uc(u_t);
      // The output has g's shape, t by n, and starts zero-filled before the kernel writes into it.
      OwnedArray<float> out = OwnedArray<float>::zeros({g.dim(0), g.dim(1)});
      // threads defaults to 0 and workers is passed on separately. This lets the work split and
      // the thread count be varied independently. The closure captures the pointers and sizes by
      // reference, so run must finish before they go out of scope, which it does here.
      Parallel(threads).run(
          [&] { lmm::rotate_marker_block(gc.data(), t, n, uc.data(), out.data(), workers); });
      return out;
    });

// The four chunk entries with the vector level capped (tests compare levels).
const auto kRemlChunkAt = function(
    sig("lmmfix_reml_chunk_at", arg<int64_t>("level"), arg<ArrayRef<double, 1>>("s"),
        arg<ArrayRef<double, 2>>("xcov"), arg<ArrayRef<double, 1>>("y_rot"), arg<double>("low"), arg<double>("high"),
        arg<ArrayRef<float, 2>>("g_rot_chunk"), opt<double>("nullml"), arg<uint64_t>("threads", 0)),
    [](int64_t level, ArrayRef<double, 1> s, ArrayRef<double, 2> xcov, ArrayRef<double, 1> y, double low,
       double high, ArrayRef<float, 2> g, std::optional<double> nullml, uint64_t threads) {
      // The aggregate also fixes the search at 50 iterations and tolerance 1e-2. Its fields are
      // positional, so their order must follow the request type's field order.
      LevelCap cap(static_cast<int>(level));
      return lmm::lmm_reml_chunk_f32({s, xcov, y, low, high, g, 50, 1e-2, threads, nullml});
    });

const auto kAssocFromSnpAt = function(
    sig("lmmfix_assoc_from_snp_at", arg<int64_t>("level"), arg<ArrayRef<double, 1>>("s"),
        arg<ArrayRef<double, 2>>("xcov"), arg<ArrayRef<double, 1>>("y_rot"), arg<double>("log10_lbd"),
        arg<ArrayRef<float, 2>>("snp_chunk"), arg<ArrayRef<float, 2>>("u_t"), opt<double>("nullml"),
        arg<uint64_t>("threads", 0), arg<uint64_t>("rotate_block_rows", 512)),
    [](int64_t level, ArrayRef<double, 1> s, ArrayRef<double, 2> xcov, ArrayRef<double, 1> y, double log10_lbd,
       ArrayRef<float, 2> snp, ArrayRef<float, 2> u_t, std::optional<double> nullml, uint64_t threads,
       uint64_t block) {
      // rotate_block_rows defaults to 512 and is the last field of the request. threads and nullml
      // come before it in the aggregate, in a different order from the Python signature.
      LevelCap cap(static_cast<int>(level));
      return lmm::lmm_assoc_chunk_from_snp_f32({s, xcov, y, log10_lbd, snp, u_t, threads, nullml, block});
    });

// Reports the level currently in force. After a capped entry returns, this should again show the
// value from before the call.
const auto kLevel = function(sig("lmmfix_level"), []() -> int64_t { return lmm::lmm_level(); });

// The trace probes of the multi-kernel AI-REML, probe-major (probes x n).
const auto kProbes = function(sig("lmmfix_ai_reml_probes", arg<uint64_t>("n"), arg<uint64_t>("probes"),
                                  arg<uint64_t>("seed")),
                              [](uint64_t n, uint64_t probes, uint64_t seed) {
                                // The probes come back as one flat vector, and the array is built
                                // directly from it.
                                OwnedArray<double> out = OwnedArray<double>::from_vector(
                                    aireml::ai_reml_probes(static_cast<size_t>(n), probes, seed));
                                return out;
                              });

}  // namespace

KP_EXPORT_FUNCTION(lmmfix_model_at, kModel);
KP_EXPORT_FUNCTION(lmmfix_dot, kDot);
KP_EXPORT_FUNCTION(lmmfix_ln, kLn);
KP_EXPORT_FUNCTION(lmmfix_brent_parabola, kBrent);
KP_EXPORT_FUNCTION(lmmfix_null_fit, kNullFit);
KP_EXPORT_FUNCTION(lmmfix_genetic_model, kModelCode);
KP_EXPORT_FUNCTION(lmmfix_recode, kRecode);
KP_EXPORT_FUNCTION(lmmfix_rotate, kRotate);
KP_EXPORT_FUNCTION(lmmfix_reml_chunk_at, kRemlChunkAt);
KP_EXPORT_FUNCTION(lmmfix_assoc_from_snp_at, kAssocFromSnpAt);
KP_EXPORT_FUNCTION(lmmfix_level, kLevel);
KP_EXPORT_FUNCTION(lmmfix_ai_reml_probes, kProbes);

}  // namespace kp::py::lmmfix
