// Python entries of admixture estimation. Every entry keeps the interpreter
// lock for the whole call and runs its body in the process-wide pool
// (Parallel(0)); failures are RuntimeError.
#include "core/common.hpp"
#include "py/bind.hpp"
#include "stats/admx/admx.hpp"

namespace kp::py {
namespace {

namespace ad = kp::admx;

// The body run in the process-wide pool.
template <class S, class F>
auto pooled(F f) {
  // Wraps a body so that it runs inside Parallel(0).run. f is captured by value, and the body's
  // return value is passed back out through run.
  return [f](const S& in) { return Parallel(0).run([&] { return f(in); }); };
}
template <class S, class F>
auto admx_function(Sig<S> s, F f) {
  // Every admixture entry built here gets both the pool wrapper and hold_gil. admx_set_threads is
  // registered on its own instead, so that it never enters the pool.
  return function(std::move(s), pooled<S>(f)).hold_gil();
}

using Em = ad::EmStepIn;
using EmI = ad::EmStepInplaceIn;
using EmF = ad::EmStepInplaceF32In;
using Ll = ad::LoglikIn;
using LlF = ad::LoglikF32In;
using P64 = ad::PairF64In;
using P32 = ad::PairF32In;
using Cd = ad::CodesIn;
using Mp = ad::MatF32In;
using Mq = ad::MatQF32In;
using Th = ad::ThreadsIn;
using A64 = ad::AdamIn<double>;
using AI64 = ad::AdamInplaceIn<double>;
using AI32 = ad::AdamInplaceIn<float>;
using Op = ad::OptimizeIn;

// The Adam parameters of one member: the arrays under their Python names, then
// alpha, beta1, beta2, epsilon, t.
template <class S>
Sig<S> adam_sig(const char* fn, const char* x0, const char* x1, const char* m, const char* v) {
  // The four array fields take their Python names from the caller, so a p variant and a q variant
  // share one struct but show different parameter names. alpha, beta1, beta2, epsilon and t keep
  // their field names and are all required.
  return sig<S>(fn, arg<&S::x0>(x0), arg<&S::x1>(x1), arg<&S::m>(m), arg<&S::v>(v), KP_ARG(S, alpha),
                KP_ARG(S, beta1), KP_ARG(S, beta2), KP_ARG(S, epsilon), KP_ARG(S, t));
}

// Each table holds the entry name, the four input names, an output name and a flag. The flag is
// false in every p table and true in every q table, and each table is handed to the body together
// with the parsed input.
constexpr ad::AdamNames kAdamP{"admx_adam_update_p", "p0", "p1", "m_p", "v_p", "p_new", false};
constexpr ad::AdamNames kAdamQ{"admx_adam_update_q", "q0", "q1", "m_q", "v_q", "q_new", true};
// The in-place tables differ from the returning ones only in the entry name; their input and
// output names are the same.
constexpr ad::AdamNames kAdamPI{"admx_adam_update_p_inplace", "p0", "p1", "m_p", "v_p", "p_new", false};
constexpr ad::AdamNames kAdamQI{"admx_adam_update_q_inplace", "q0", "q1", "m_q", "v_q", "q_new", true};
constexpr ad::AdamNames kAdamPI32{"admx_adam_update_p_inplace_f32", "p0", "p1", "m_p", "v_p", "p_new", false};
constexpr ad::AdamNames kAdamQI32{"admx_adam_update_q_inplace_f32", "q0", "q1", "m_q", "v_q", "q_new", true};

}  // namespace

// Allele frequency takes only the genotype codes g.
KP_EXPORT(admx_function(sig<Cd>("admx_allele_frequency", KP_ARG(Cd, g)), &ad::allele_frequency));
KP_EXPORT(admx_function(sig<Ll>("admx_loglikelihood", KP_ARG(Ll, g), KP_ARG(Ll, p), KP_ARG(Ll, q)), &ad::loglikelihood));
// The f32 log-likelihood takes the same three arguments as the f64 one but has its own struct and
// body.
KP_EXPORT(admx_function(sig<LlF>("admx_loglikelihood_f32", KP_ARG(LlF, g), KP_ARG(LlF, p), KP_ARG(LlF, q)),
                        &ad::loglikelihood_f32));
KP_EXPORT(admx_function(sig<P32>("admx_rmse_f32", KP_ARG(P32, q1), KP_ARG(P32, q2)), &ad::rmse_f32));
KP_EXPORT(admx_function(sig<P64>("admx_rmse_f64", KP_ARG(P64, q1), KP_ARG(P64, q2)), &ad::rmse_f64));
// KL divergence reuses the f64 pair struct from admx_rmse_f64, so its two inputs are also named q1
// and q2.
KP_EXPORT(admx_function(sig<P64>("admx_kl_divergence", KP_ARG(P64, q1), KP_ARG(P64, q2)), &ad::kl_divergence));
KP_EXPORT(admx_function(sig<Mq>("admx_map_q_f32", KP_ARG(Mq, q)), &ad::map_q_f32));
KP_EXPORT(admx_function(sig<Mp>("admx_map_p_f32", KP_ARG(Mp, p)), &ad::map_p_f32));
// The returning EM step takes g, p and q. The in-place forms below also take p_em and q_em.
KP_EXPORT(admx_function(sig<Em>("admx_em_step", KP_ARG(Em, g), KP_ARG(Em, p), KP_ARG(Em, q)), &ad::em_step));
KP_EXPORT(admx_function(sig<EmI>("admx_em_step_inplace", KP_ARG(EmI, g), KP_ARG(EmI, p), KP_ARG(EmI, q),
                                 KP_ARG(EmI, p_em), KP_ARG(EmI, q_em)),
                        &ad::em_step_inplace));
// Only the f32 in-place EM step accepts the optional tile_cols.
KP_EXPORT(admx_function(sig<EmF>("admx_em_step_inplace_f32", KP_ARG(EmF, g), KP_ARG(EmF, p), KP_ARG(EmF, q),
                                 KP_ARG(EmF, p_em), KP_ARG(EmF, q_em), KP_OPT(EmF, tile_cols)),
                        &ad::em_step_inplace_f32));
// The lambda binds the P table, so one adam_update body serves both the p and q entries.
KP_EXPORT(admx_function(adam_sig<A64>("admx_adam_update_p", "p0", "p1", "m_p", "v_p"),
                        [](const A64& in) { return ad::adam_update(in, kAdamP); }));
KP_EXPORT(admx_function(adam_sig<A64>("admx_adam_update_q", "q0", "q1", "m_q", "v_q"),
                        [](const A64& in) { return ad::adam_update(in, kAdamQ); }));
// The in-place lambdas return nothing, so these entries give Python no result value.
KP_EXPORT(admx_function(adam_sig<AI64>("admx_adam_update_p_inplace", "p0", "p1", "m_p", "v_p"),
                        [](const AI64& in) { ad::adam_update_inplace(in, kAdamPI); }));
KP_EXPORT(admx_function(adam_sig<AI64>("admx_adam_update_q_inplace", "q0", "q1", "m_q", "v_q"),
                        [](const AI64& in) { ad::adam_update_inplace(in, kAdamQI); }));
KP_EXPORT(admx_function(adam_sig<AI32>("admx_adam_update_p_inplace_f32", "p0", "p1", "m_p", "v_p"),
                        [](const AI32& in) { ad::adam_update_inplace(in, kAdamPI32); }));
KP_EXPORT(admx_function(adam_sig<AI32>("admx_adam_update_q_inplace_f32", "q0", "q1", "m_q", "v_q"),
                        [](const AI32& in) { ad::adam_update_inplace(in, kAdamQI32); }));
// g, p0 and q0 are required. The learning rate, moment terms, iteration and check counts, and
// decay settings have defaults, and tile_cols is optional.
KP_EXPORT(admx_function(sig<Op>("admx_adam_optimize_f32", KP_ARG(Op, g), KP_ARG(Op, p0), KP_ARG(Op, q0),
                                KP_DEF(Op, lr), KP_DEF(Op, beta1), KP_DEF(Op, beta2),
                                KP_DEF(Op, epsilon), KP_DEF(Op, max_iter), KP_DEF(Op, check_every),
                                KP_DEF(Op, lr_decay), KP_DEF(Op, min_lr), KP_OPT(Op, tile_cols)),
                        &ad::adam_optimize_f32));
// Sizing the pool must not build it first: no Parallel(0) around this one.
KP_EXPORT(function(sig<Th>("admx_set_threads", KP_ARG(Th, threads)), &ad::set_threads).hold_gil());

}  // namespace kp::py
