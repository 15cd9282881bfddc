// Python entries of the whole-GWAS helpers: the trait-by-model plans and the
// LM-versus-LMM null decision.
#include "py/bind.hpp"
#include "stats/gwas_unified.hpp"

namespace kp::py {

// A plan task as a dict with its keys in order ("route" only when present).
template <>
struct ToPy<gwas::TraitModelTask> {
  // Builds the dict in insertion order, so Python sees the keys as model, route, trait, and so on.
  // "route" is set only when the optional holds a value, so callers must test for the key rather
  // than expect None. take().release() hands the new reference to the caller.
  static PyObject* convert(const gwas::TraitModelTask& t) {
    Dict d;
    d.set("model", t.model);
    if (t.route) d.set("route", *t.route);
    d.set("trait", t.trait);
    d.set("trait_idx", t.trait_idx);
    d.set("model_idx", t.model_idx);
    d.set("emit_trait_header", t.emit_trait_header);
    d.set("emit_blank_after", t.emit_blank_after);
    d.set("is_farmcpu", t.is_farmcpu);
    return d.take().release();
  }
};

namespace {

using gwas::DispatchArgs;
using gwas::NullLrtArgs;
using gwas::ScheduleArgs;

// The leading parameters shared by the schedule and dispatch entries. Keeping them in one group
// keeps models, traits and include_farmcpu (default false) in the same positions in both.
template <class S>
auto plan_group() {
  return group(arg<&S::models>("models"), arg<&S::traits>("traits"),
               arg<&S::include_farmcpu>("include_farmcpu", false));
}

const auto kSchedule = sig<ScheduleArgs>("gwas_trait_model_schedule", plan_group<ScheduleArgs>());
// The dispatch entry takes the shared plan group and then adds use_packed_fastlmm after it, with a
// default of true.
const auto kDispatch = sig<DispatchArgs>("gwas_trait_model_dispatch_v2", plan_group<DispatchArgs>(),
                                         arg<&DispatchArgs::use_packed_fastlmm>("use_packed_fastlmm", true));
// y, x_cov and lmm_ml0 are required. alpha defaults to 0.05 and boundary_mixture to true.
const auto kLrt = sig<NullLrtArgs>("gwas_lmm_lm_null_lrt_decision", arg<&NullLrtArgs::y>("y"),
                                   arg<&NullLrtArgs::x_cov>("x_cov"), arg<&NullLrtArgs::lmm_ml0>("lmm_ml0"),
                                   arg<&NullLrtArgs::alpha>("alpha", 0.05),
                                   arg<&NullLrtArgs::boundary_mixture>("boundary_mixture", true));

}  // namespace

// With hold_gil() each of the three entries keeps the interpreter lock for its whole call.
KP_EXPORT_FUNCTION(fn_gwas_trait_model_dispatch_v2, function(kDispatch, &gwas::gwas_trait_model_dispatch_v2).hold_gil());
KP_EXPORT_FUNCTION(fn_gwas_trait_model_schedule, function(kSchedule, &gwas::gwas_trait_model_schedule).hold_gil());
KP_EXPORT_FUNCTION(fn_gwas_lmm_lm_null_lrt_decision, function(kLrt, &gwas::gwas_lmm_lm_null_lrt).hold_gil());

}  // namespace kp::py
