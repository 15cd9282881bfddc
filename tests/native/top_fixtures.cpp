// Test-only entries over the stacking objectives: their exp in the scalar
// or the AVX2 form (lengths that are not multiples of four run their tail
// through the scalar form, as the objective does), and one evaluation of the
// exact objective and a minibatch Adam fit with the top_exact family capped
// at a level. The test
// module holds its own copy of the kernels and of their family caps, so the
// cap is set here, around the call.
#include <string>
#include <tuple>
#include <vector>

#include "core/cpu.hpp"
#include "py/bind.hpp"
#include "stats/top/top.hpp"
#include "stats/top/top_exp.hpp"

namespace kp::py::topfix {

OwnedArray<double> exp_values(ArrayRef<double, 1> x, bool avx2) {
  const std::vector<double> xv = x.to_vector();
  OwnedArray<double> out = OwnedArray<double>::uninit({static_cast<int64_t>(xv.size())});
  if (avx2 && !cpu::features().avx2) fail(ErrKind::Value, "no AVX2 on this processor");
  if (avx2)
    top::top_exp_array_avx2(xv.data(), xv.size(), out.data());
  else
    top::top_exp_array(xv.data(), xv.size(), out.data());
  return out;
}

const auto kExp = function(sig("top_exp_values", arg<ArrayRef<double, 1>>("x"), arg<bool>("avx2", false)), exp_values);
KP_EXPORT_FUNCTION(top_exp_values, kExp);

// (loss, gradient, curvature) of the exact objective on standardized n x k
// matrices at the weights, with the family's level at most `level`.
std::tuple<double, OwnedArray<double>, OwnedArray<double>> exact_eval(ArrayRef<double, 2> pred,
                                                                       ArrayRef<double, 2> truth,
                                                                       ArrayRef<double, 1> w, double l2,
                                                                       int64_t level) {
  cpu::FamilyLevel* f = cpu::find_family("top_exact");
  if (!f) fail(ErrKind::Value, "no top_exact family");
  const std::vector<double> pv = pred.to_vector(), tv = truth.to_vector(), wv = w.to_vector();
  const size_t k = wv.size(), n = k ? pv.size() / k : 0;
  top::ExactEval ev;
  const int old = f->set_cap(static_cast<int>(level));
  try {
    top::top_exact_objective(pv, tv, n, l2, k, wv, ev);
  } catch (...) {
    f->set_cap(old);
    throw;
  }
  f->set_cap(old);
  return {ev.loss, OwnedArray<double>::from_vector(ev.grad), OwnedArray<double>::from_vector(ev.hess)};
}

const auto kExactEval =
    function(sig("top_exact_eval", arg<ArrayRef<double, 2>>("pred"), arg<ArrayRef<double, 2>>("truth"),
                 arg<ArrayRef<double, 1>>("w"), arg<double>("l2", 0.0), arg<int64_t>("level", 1)),
             exact_eval);
KP_EXPORT_FUNCTION(top_exact_eval, kExactEval);

}  // namespace kp::py::topfix

namespace kp::py::topfix {

// (weights, train_loss, grad_norm, iterations) of a minibatch Adam fit of
// y_true on y_pred (traits t0.., samples s0..), the family capped at `level`.
std::tuple<OwnedArray<double>, double, double, uint64_t> adam_fit(Contig<double, 2> y_true, Contig<double, 2> y_pred,
                                                                  uint64_t batch_size, uint64_t epochs, uint64_t seed,
                                                                  double l2, int64_t level) {
  cpu::FamilyLevel* f = cpu::find_family("top_exact");
  if (!f) fail(ErrKind::Value, "no top_exact family");
  top::TopFitIn in{};
  for (int64_t i = 0; i < y_true.dim(0); ++i) in.sample_ids.push_back("s" + std::to_string(i));
  for (int64_t c = 0; c < y_true.dim(1); ++c) in.trait_names.push_back("t" + std::to_string(c));
  in.y_true_raw = std::move(y_true);
  in.y_pred_oof_raw = std::move(y_pred);
  in.mode = "minibatch-adam";
  in.batch_size = batch_size;
  in.epochs = epochs;
  in.seed = seed;
  in.l2 = l2;
  const int old = f->set_cap(static_cast<int>(level));
  top::TopFitResult r;
  try {
    r = top::top_fit_model_impl(in);
  } catch (...) {
    f->set_cap(old);
    throw;
  }
  f->set_cap(old);
  return {OwnedArray<double>::from_vector(r.model.weights), r.report.loss, r.report.grad_norm, r.report.iterations};
}

const auto kAdamFit = function(
    sig("top_adam_fit", arg<Contig<double, 2>>("y_true"), arg<Contig<double, 2>>("y_pred"), arg<uint64_t>("batch_size"),
        arg<uint64_t>("epochs"), arg<uint64_t>("seed", 2026), arg<double>("l2", 1e-4), arg<int64_t>("level", 1)),
    adam_fit);
KP_EXPORT_FUNCTION(top_adam_fit, kAdamFit);

}  // namespace kp::py::topfix
