// Python entries of the Bayesian samplers on the packed matrix:
// bayesa_packed, bayesb_packed, bayescpi_packed. Refusals are ValueError, a
// strided sample_indices TypeError, a pool that cannot be built RuntimeError;
// the lock is released for the whole run.
#include "py/bind.hpp"
#include "stats/bayes/bayes.hpp"

namespace kp::py {

namespace {

using A = bayes::BayesAPackedArgs;
using B = bayes::BayesBPackedArgs;
using C = bayes::BayesCpiPackedArgs;

template <class S>
auto packed_head() {
  // The shared head of the three packed samplers is the phenotype y, the packed block with
  // n_samples, four per-row arrays and sample_indices, all required. It is followed by optional x
  // and the defaulted chain settings n_iter, burnin and thin, plus r2 and df0_b. Each sampler
  // appends its own prior parameters after this group.
  return group(KP_ARG(S, y), KP_ARG(S, packed), KP_ARG(S, n_samples), KP_ARG(S, row_flip), KP_ARG(S, row_maf),
               KP_ARG(S, row_mean), KP_ARG(S, row_inv_sd), KP_ARG(S, sample_indices), KP_OPT(S, x),
               KP_DEF(S, n_iter), KP_DEF(S, burnin), KP_DEF(S, thin), KP_DEF(S, r2), KP_DEF(S, df0_b));
}

template <class S, class Body>
auto packed_function(Sig<S> s, Body body) {
  // Only map_value error mapping is attached. No hold_gil call is made here, unlike the beam and
  // admixture entries.
  return function(std::move(s), body).errors(&map_value);
}

}  // namespace

// Only BayesA takes min_abs_beta, and all three packed samplers take threads, which the dense ones
// do not.
KP_EXPORT(packed_function(
    sig<A>("bayesa_packed", packed_head<A>(), KP_DEF(A, shape0), KP_OPT(A, rate0), KP_OPT(A, s0_b),
           KP_DEF(A, df0_e), KP_OPT(A, s0_e), KP_DEF(A, min_abs_beta), KP_DEF(A, threads), KP_OPT(A, seed)),
    [](const A& in) {
      bayes::BayesAResult r = bayes::bayesa_packed_run(in);
      // The result struct is flattened into a six-element tuple whose order is the Python return
      // order. The arrays are moved and the scalars copied.
      return std::make_tuple(std::move(r.beta), std::move(r.b), std::move(r.var_b), r.var_e, r.h2, r.h2_var);
    }));

KP_EXPORT(packed_function(
    sig<B>("bayesb_packed", packed_head<B>(), KP_DEF(B, shape0), KP_OPT(B, rate0), KP_OPT(B, s0_b),
           KP_DEF(B, prob_in), KP_DEF(B, counts), KP_DEF(B, df0_e), KP_OPT(B, s0_e), KP_DEF(B, threads),
           KP_OPT(B, seed)),
    [](const B& in) {
      bayes::BayesBResult r = bayes::bayesb_packed_run(in);
      // BayesB returns the same six values as BayesA, followed by pi and n_in.
      return std::make_tuple(std::move(r.beta), std::move(r.b), std::move(r.var_b), r.var_e, r.h2, r.h2_var, r.pi,
                             r.n_in);
    }));

// BayesCpi takes no shape0 or rate0, only s0_b among the effect-variance priors.
KP_EXPORT(packed_function(
    sig<C>("bayescpi_packed", packed_head<C>(), KP_OPT(C, s0_b), KP_DEF(C, prob_in), KP_DEF(C, counts),
           KP_DEF(C, df0_e), KP_OPT(C, s0_e), KP_DEF(C, threads), KP_OPT(C, seed)),
    [](const C& in) {
      bayes::BayesCpiResult r = bayes::bayescpi_packed_run(in);
      // vc stands where BayesA and BayesB have var_b, and is copied rather than moved.
      return std::make_tuple(std::move(r.beta), std::move(r.b), r.vc, r.var_e, r.h2, r.h2_var, r.pi, r.n_in);
    }));

}  // namespace kp::py
