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
  return function(std::move(s), body).errors(&map_value);
}

}  // namespace

KP_EXPORT(bayes_function(
    sig<A>("bayesa", KP_ARG(A, y), KP_ARG(A, m), KP_OPT(A, x), KP_ARG(A, n_iter, 200), KP_ARG(A, burnin, 100),
           KP_ARG(A, thin, 1), KP_ARG(A, r2, 0.5), KP_ARG(A, df0_b, 5.0), KP_ARG(A, shape0, 1.1), KP_OPT(A, rate0),
           KP_OPT(A, s0_b), KP_ARG(A, df0_e, 5.0), KP_OPT(A, s0_e), KP_ARG(A, min_abs_beta, 1e-9), KP_OPT(A, seed)),
    [](const A& in) {
      bayes::BayesAResult r = bayes::bayesa_dense_run(in);
      return std::make_tuple(std::move(r.beta), std::move(r.b), std::move(r.var_b), r.var_e, r.h2, r.h2_var);
    }));

KP_EXPORT(bayes_function(
    sig<B>("bayesb", KP_ARG(B, y), KP_ARG(B, m), KP_OPT(B, x), KP_ARG(B, n_iter, 200), KP_ARG(B, burnin, 100),
           KP_ARG(B, thin, 1), KP_ARG(B, r2, 0.5), KP_ARG(B, df0_b, 5.0), KP_ARG(B, shape0, 1.1), KP_OPT(B, rate0),
           KP_OPT(B, s0_b), KP_ARG(B, prob_in, 0.5), KP_ARG(B, counts, 10.0), KP_ARG(B, df0_e, 5.0),
           KP_OPT(B, s0_e), KP_OPT(B, seed)),
    [](const B& in) {
      bayes::BayesBResult r = bayes::bayesb_dense_run(in);
      return std::make_tuple(std::move(r.beta), std::move(r.b), std::move(r.var_b), r.var_e, r.h2, r.h2_var, r.pi,
                             r.n_in);
    }));

KP_EXPORT(bayes_function(
    sig<C>("bayescpi", KP_ARG(C, y), KP_ARG(C, m), KP_OPT(C, x), KP_ARG(C, n_iter, 200), KP_ARG(C, burnin, 100),
           KP_ARG(C, thin, 1), KP_ARG(C, r2, 0.5), KP_ARG(C, df0_b, 5.0), KP_OPT(C, s0_b), KP_ARG(C, prob_in, 0.5),
           KP_ARG(C, counts, 10.0), KP_ARG(C, df0_e, 5.0), KP_OPT(C, s0_e), KP_OPT(C, seed)),
    [](const C& in) {
      bayes::BayesCpiResult r = bayes::bayescpi_dense_run(in);
      return std::make_tuple(std::move(r.beta), std::move(r.b), r.vc, r.var_e, r.h2, r.h2_var, r.pi, r.n_in);
    }));

}  // namespace kp::py
