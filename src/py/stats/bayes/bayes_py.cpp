// Python entries of the dense Bayesian marker-effect samplers: bayesa,
// bayesb, bayescpi. Every refusal is a ValueError; the lock is released for
// the whole run.
#include "py/bind.hpp"
#include "stats/bayes/bayes.hpp"

namespace kp::py {

namespace {

using A = bayes::BayesAArgs;
using B = bayes::BayesBArgs;
using C = bayes::BayesCpiArgs;

template <class S, class Body>
auto bayes_function(Sig<S> s, Body body) {
  // The same wrapper as the packed samplers use: map_value for errors and no hold_gil call.
  return function(std::move(s), body).errors(&map_value);
}

}  // namespace

// The dense form takes the marker matrix m where the packed form takes the packed block with its
// per-row arrays. It has no threads argument and no sample_indices.
KP_EXPORT(bayes_function(
    sig<A>("bayesa", KP_ARG(A, y), KP_ARG(A, m), KP_OPT(A, x), KP_DEF(A, n_iter), KP_DEF(A, burnin),
           KP_DEF(A, thin), KP_DEF(A, r2), KP_DEF(A, df0_b), KP_DEF(A, shape0), KP_OPT(A, rate0),
           KP_OPT(A, s0_b), KP_DEF(A, df0_e), KP_OPT(A, s0_e), KP_DEF(A, min_abs_beta), KP_OPT(A, seed)),
    [](const A& in) {
      bayes::BayesAResult r = bayes::bayesa_dense_run(in);
      // The tuple order matches bayesa_packed, so both return (beta, b, var_b, var_e, h2, h2_var).
      return std::make_tuple(std::move(r.beta), std::move(r.b), std::move(r.var_b), r.var_e, r.h2, r.h2_var);
    }));

// The prior parameters are the same as bayesb_packed's, with prob_in and counts placed after s0_b.
KP_EXPORT(bayes_function(
    sig<B>("bayesb", KP_ARG(B, y), KP_ARG(B, m), KP_OPT(B, x), KP_DEF(B, n_iter), KP_DEF(B, burnin),
           KP_DEF(B, thin), KP_DEF(B, r2), KP_DEF(B, df0_b), KP_DEF(B, shape0), KP_OPT(B, rate0),
           KP_OPT(B, s0_b), KP_DEF(B, prob_in), KP_DEF(B, counts), KP_DEF(B, df0_e),
           KP_OPT(B, s0_e), KP_OPT(B, seed)),
    [](const B& in) {
      bayes::BayesBResult r = bayes::bayesb_dense_run(in);
      // Eight values, ending in pi and n_in, matching bayesb_packed.
      return std::make_tuple(std::move(r.beta), std::move(r.b), std::move(r.var_b), r.var_e, r.h2, r.h2_var, r.pi,
                             r.n_in);
    }));

KP_EXPORT(bayes_function(
    sig<C>("bayescpi", KP_ARG(C, y), KP_ARG(C, m), KP_OPT(C, x), KP_DEF(C, n_iter), KP_DEF(C, burnin),
           KP_DEF(C, thin), KP_DEF(C, r2), KP_DEF(C, df0_b), KP_OPT(C, s0_b), KP_DEF(C, prob_in),
           KP_DEF(C, counts), KP_DEF(C, df0_e), KP_OPT(C, s0_e), KP_OPT(C, seed)),
    [](const C& in) {
      // Same tuple as bayescpi_packed, with vc in third place after the two arrays.
      bayes::BayesCpiResult r = bayes::bayescpi_dense_run(in);
      return std::make_tuple(std::move(r.beta), std::move(r.b), r.vc, r.var_e, r.h2, r.h2_var, r.pi, r.n_in);
    }));

}  // namespace kp::py
