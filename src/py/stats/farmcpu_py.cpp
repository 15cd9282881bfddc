// Python entries of the FarmCPU building blocks.
#include "py/bind.hpp"
#include "py/stats/packed_py.hpp"
#include "stats/assoc/farmcpu_parts.hpp"

namespace kp::py {
namespace {

using farmcpu::RemDenseIn;
using farmcpu::RemPackedIn;
using farmcpu::SuperDenseIn;
using farmcpu::SuperPackedIn;

template <class S>
auto lead_group() {
  return group(arg<&S::sz>("sz"), arg<&S::n_lead>("n_lead"), arg<&S::pvalue>("pvalue"), arg<&S::pos>("pos"));
}
template <class S>
auto grid_group() {
  return group(arg<&S::delta_exp_start>("delta_exp_start", -5.0), arg<&S::delta_exp_end>("delta_exp_end", 5.0),
               arg<&S::delta_step>("delta_step", 0.1), arg<&S::svd_eps>("svd_eps", 1e-8));
}

using RD = RemDenseIn;
using RP = RemPackedIn;
using SD = SuperDenseIn;
using SP = SuperPackedIn;

}  // namespace

KP_EXPORT_FUNCTION(fn_farmcpu_rem_dense,
                   function(sig<RD>("farmcpu_rem_dense", lead_group<RD>(), arg<&RD::g>("g"), arg<&RD::y>("y"),
                                    arg<&RD::x>("x"), grid_group<RD>()),
                            &farmcpu::farmcpu_rem_dense_run));
KP_EXPORT_FUNCTION(fn_farmcpu_rem_packed,
                   function(sig<RP>("farmcpu_rem_packed", lead_group<RP>(), packed_group<RP>(), arg<&RP::y>("y"),
                                    arg<&RP::x>("x"), opt<&RP::sample_indices>("sample_indices"), grid_group<RP>()),
                            &farmcpu::farmcpu_rem_packed_run));
KP_EXPORT_FUNCTION(fn_farmcpu_super_dense,
                   function(sig<SD>("farmcpu_super_dense", arg<&SD::row_indices>("row_indices"),
                                    arg<&SD::pvalue>("pvalue"), arg<&SD::g>("g"), arg<&SD::thr>("thr", 0.7)),
                            &farmcpu::farmcpu_super_dense_run));
KP_EXPORT_FUNCTION(fn_farmcpu_super_packed,
                   function(sig<SP>("farmcpu_super_packed", arg<&SP::row_indices>("row_indices"),
                                    arg<&SP::pvalue>("pvalue"), packed_group<SP>(),
                                    opt<&SP::sample_indices>("sample_indices"), arg<&SP::thr>("thr", 0.7)),
                            &farmcpu::farmcpu_super_packed_run));

}  // namespace kp::py
