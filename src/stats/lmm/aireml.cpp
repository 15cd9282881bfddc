/*
 * Checks array shapes and passes the data to the AI-REML fitters. The null fit takes an eigenvalue
 * vector S, a rotated response y_rot and covariates Xcov of matching length, and returns its fit
 * statistics as a tuple. The multi-kernel fit takes a stack of q n x n kernels, uses each as (K +
 * K^T) / 2, and returns theta with the likelihoods, iteration count and convergence flag.
 */
#include "stats/lmm/aireml.hpp"

#include <memory>
#include <vector>

#include "math/lmm/aireml.hpp"

namespace kp::aireml {

std::tuple<double, double, double, double, double, uint64_t, bool> ai_reml_null_f64(const AiRemlNullArgs& a) {
  const std::span<const double> s = a.s.span();
  const std::span<const double> y = a.y_rot.span();
  if (static_cast<size_t>(a.xcov.dim(0)) != y.size()) fail("Xcov.n_rows must equal len(y_rot)");
  if (s.size() != y.size()) fail("len(S) must equal len(y_rot)");
  const Contig<double, 2> x(a.xcov);
  const AiRemlNullFit f = ai_reml_null_from_spectral(s, x.span(), y, y.size(), static_cast<size_t>(a.xcov.dim(1)),
                                                     a.max_iter, a.tol, a.min_var);
  return {f.lbd, f.ml, f.reml, f.scale, f.ratio_scale, f.n_iter, f.converged};
}

std::tuple<OwnedArray<double>, double, double, uint64_t, bool> ai_reml_multi_f64(const AiRemlMultiArgs& a) {
  const size_t q = static_cast<size_t>(a.k_stack.dim(0));
  const size_t n = static_cast<size_t>(a.k_stack.dim(1));
  if (a.k_stack.dim(2) != a.k_stack.dim(1)) fail("k_stack must be (q, n, n)");
  if (q < 1) fail("k_stack requires at least one kernel");
  const std::span<const double> y = a.y.span();
  if (y.size() != n) fail("len(y) must equal n in k_stack");
  if (static_cast<size_t>(a.xcov.dim(0)) != n) fail("xcov.n_rows must equal n in k_stack");
  const size_t p = static_cast<size_t>(a.xcov.dim(1));
  if (p < 1) fail("xcov must have at least one column");
  // n must exceed the number of covariate columns.
  if (!(p < n)) fail("n must be > p in xcov");

  const Contig<double, 3> ks(a.k_stack);
  const Contig<double, 2> x(a.xcov);
  // Kernel j through (K + K^T) / 2: in place when that changes nothing.
  std::vector<std::unique_ptr<double[]>> copies;
  std::vector<const double*> kernels(q);
  for (size_t j = 0; j < q; ++j) {
    const double* kj = ks.data() + j * n * n;
    bool same = true;
    for (size_t r = 0; r < n && same; ++r)
      for (size_t c = r + 1; c < n; ++c) {
        const double v = kj[r * n + c];
        // Uses the same expression as the copy, so a kernel is used in place only when averaging
        // leaves every entry bit-equal. An entry of 0.3 against 0.3 passes; 0.3 against 0.5 forces
        // a copy with 0.4 in both cells, and a NaN entry always forces a copy.
        if (!((v + kj[c * n + r]) / 2.0 == v)) {
          same = false;
          break;
        }
      }
    if (same) {
      kernels[j] = kj;
      continue;
    }
    auto sym = std::make_unique<double[]>(n * n);
    for (size_t r = 0; r < n; ++r)
      for (size_t c = 0; c < n; ++c) sym[r * n + c] = (kj[r * n + c] + kj[c * n + r]) / 2.0;
    kernels[j] = sym.get();
    copies.push_back(std::move(sym));
  }
  AiRemlMultiFit f = ai_reml_multi(kernels, x.span(), y, n, p, a.max_iter, a.tol, a.min_var, a.trace_probes,
                                   a.trace_seed);
  OwnedArray<double> theta = OwnedArray<double>::zeros({static_cast<int64_t>(f.theta.size())});
  for (size_t j = 0; j < f.theta.size(); ++j) theta[j] = f.theta[j];
  return {std::move(theta), f.ml, f.reml, f.n_iter, f.converged};
}

}  // namespace kp::aireml
