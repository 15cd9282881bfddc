// Python entries of the FarmCPU building blocks.
#include "py/bind.hpp"
#include "py/stats/packed_py.hpp"
#include "stats/assoc/farmcpu.hpp"
#include "stats/assoc/farmcpu_parts.hpp"

namespace kp::py {
namespace {

using farmcpu::RemDenseIn;
using farmcpu::RemPackedIn;
using farmcpu::SuperDenseIn;
using farmcpu::SuperPackedIn;

template <class S>
auto lead_group() {
  // The same lead arguments as the group form, with each Python name spelled out next to its
  // field.
  return group(arg<&S::sz>("sz"), arg<&S::n_lead>("n_lead"), arg<&S::pvalue>("pvalue"), arg<&S::pos>("pos"));
}
template <class S>
auto grid_group() {
  // The defaults span delta exponents from -5.0 to 5.0 in steps of 0.1, and svd_eps is 1e-8.
  return group(arg<&S::delta_exp_start>("delta_exp_start", -5.0), arg<&S::delta_exp_end>("delta_exp_end", 5.0),
               arg<&S::delta_step>("delta_step", 0.1), arg<&S::svd_eps>("svd_eps", 1e-8));
}

using RD = RemDenseIn;
using RP = RemPackedIn;
using SD = SuperDenseIn;
using SP = SuperPackedIn;

}  // namespace

// The dense rem has the lead group, then g, y and x as required arguments, then the grid group.
KP_EXPORT_FUNCTION(fn_farmcpu_rem_dense,
                   function(sig<RD>("farmcpu_rem_dense", lead_group<RD>(), arg<&RD::g>("g"), arg<&RD::y>("y"),
                                    arg<&RD::x>("x"), grid_group<RD>()),
                            &farmcpu::farmcpu_rem_dense_run));
// packed_group sits between the lead group and y, and sample_indices is optional.
KP_EXPORT_FUNCTION(fn_farmcpu_rem_packed,
                   function(sig<RP>("farmcpu_rem_packed", lead_group<RP>(), packed_group<RP>(), arg<&RP::y>("y"),
                                    arg<&RP::x>("x"), opt<&RP::sample_indices>("sample_indices"), grid_group<RP>()),
                            &farmcpu::farmcpu_rem_packed_run));
// thr defaults to 0.7 here and in farmcpu_super_packed.
KP_EXPORT_FUNCTION(fn_farmcpu_super_dense,
                   function(sig<SD>("farmcpu_super_dense", arg<&SD::row_indices>("row_indices"),
                                    arg<&SD::pvalue>("pvalue"), arg<&SD::g>("g"), arg<&SD::thr>("thr", 0.7)),
                            &farmcpu::farmcpu_super_dense_run));
// Same order as the dense super entry, with packed_group in place of g and an optional
// sample_indices before thr.
KP_EXPORT_FUNCTION(fn_farmcpu_super_packed,
                   function(sig<SP>("farmcpu_super_packed", arg<&SP::row_indices>("row_indices"),
                                    arg<&SP::pvalue>("pvalue"), packed_group<SP>(),
                                    opt<&SP::sample_indices>("sample_indices"), arg<&SP::thr>("thr", 0.7)),
                            &farmcpu::farmcpu_super_packed_run));

}  // namespace kp::py

// The driver and the table writer.
namespace kp::py {
namespace {
using farmcpu::FarmcpuPackedArgs;
using farmcpu::FarmcpuWriteArgs;
using FD = FarmcpuPackedArgs;
using FW = FarmcpuWriteArgs;

std::tuple<uint64_t, uint64_t, uint64_t> farmcpu_packed_to_tsv(const FD& in) {
  // Runs the driver and keeps only three of its stats fields.
  const farmcpu::FarmcpuRunStats s = farmcpu::farmcpu_packed_driver(in);
  // The tuple Python gets is (rows, qtns, qtns_again), in this order.
  return {s.rows, s.qtns, s.qtns_again};
}
}  // namespace

// Defaults: threshold 0.05, max_iter 30, nbin 5 and threads 0. szbin's default vector comes with a
// display string of the same three values, and the two must stay in step if either is changed.
KP_EXPORT_FUNCTION(
    fn_farmcpu_packed_to_tsv,
    function(sig<FD>("farmcpu_packed_to_tsv", arg<&FD::y>("y"), arg<&FD::x_cov>("x_cov"), arg<&FD::chrom>("chrom"),
                     arg<&FD::pos>("pos"), arg<&FD::allele0>("allele0"), arg<&FD::allele1>("allele1"),
                     packed_group<FD>(), arg<&FD::out_tsv>("out_tsv"), opt<&FD::sample_indices>("sample_indices"),
                     opt<&FD::row_indices>("row_indices"), arg<&FD::threshold>("threshold", 0.05),
                     arg<&FD::max_iter>("max_iter", 30), opt<&FD::qtn_bound>("qtn_bound"),
                     arg<&FD::nbin>("nbin", 5),
                     arg<&FD::szbin>("szbin", std::vector<double>{500000.0, 5000000.0, 50000000.0},
                                     "[500000.0, 5000000.0, 50000000.0]"),
                     arg<&FD::threads>("threads", 0), opt<&FD::progress_callback>("progress_callback"),
                     opt<&FD::pseudo_tsv>("pseudo_tsv")),
             &farmcpu_packed_to_tsv));
// Unlike the driver entry, the table writer keeps the interpreter lock. qtn_idx and pseudo_tsv are
// optional.
KP_EXPORT_FUNCTION(fn_farmcpu_write_assoc_tsv,
                   function(sig<FW>("farmcpu_write_assoc_tsv", arg<&FW::chrom>("chrom"), arg<&FW::pos>("pos"),
                                    arg<&FW::allele0>("allele0"), arg<&FW::allele1>("allele1"),
                                    arg<&FW::maf>("maf"), arg<&FW::beta>("beta"), arg<&FW::se>("se"),
                                    arg<&FW::pwald>("pwald"), arg<&FW::n_obs>("n_obs"), arg<&FW::df>("df"),
                                    arg<&FW::out_tsv>("out_tsv"), opt<&FW::qtn_idx>("qtn_idx"),
                                    opt<&FW::pseudo_tsv>("pseudo_tsv")),
                            &farmcpu::farmcpu_write_assoc_tsv_body)
                       .hold_gil());

}  // namespace kp::py
