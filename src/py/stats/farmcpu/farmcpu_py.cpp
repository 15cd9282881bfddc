// Python entries of the FarmCPU building blocks.
#include "py/bind.hpp"
#include "py/stats/packed/packed_py.hpp"
#include "stats/farmcpu/farmcpu.hpp"
#include "stats/farmcpu/farmcpu_parts.hpp"

namespace kp::py {
namespace {

using farmcpu::RemDenseIn;
using farmcpu::RemPackedIn;
using farmcpu::SuperDenseIn;
using farmcpu::SuperPackedIn;

template <class S>
auto lead_group() {
  // The four lead arguments, all required, open both rem entries' signatures.
  return group(KP_ARG(S, sz), KP_ARG(S, n_lead), KP_ARG(S, pvalue), KP_ARG(S, pos));
}
template <class S>
auto grid_group() {
  // The delta grid settings and svd_eps all have defaults, and they close both rem signatures.
  return group(KP_DEF(S, delta_exp_start), KP_DEF(S, delta_exp_end), KP_DEF(S, delta_step),
               KP_DEF(S, svd_eps));
}

using RD = RemDenseIn;
using RP = RemPackedIn;
using SD = SuperDenseIn;
using SP = SuperPackedIn;

}  // namespace

// The dense rem takes the genotype matrix g directly between the lead group and y.
KP_EXPORT(function(sig<RD>("farmcpu_rem_dense", lead_group<RD>(), KP_ARG(RD, g), KP_ARG(RD, y), KP_ARG(RD, x),
                           grid_group<RD>()),
                   &farmcpu::farmcpu_rem_dense_run));
// packed_group from packed_py.hpp replaces g. sample_indices is optional and comes before the grid
// group.
KP_EXPORT(function(sig<RP>("farmcpu_rem_packed", lead_group<RP>(), packed_group<RP>(), KP_ARG(RP, y), KP_ARG(RP, x),
                           KP_OPT(RP, sample_indices), grid_group<RP>()),
                   &farmcpu::farmcpu_rem_packed_run));
// row_indices, pvalue and g are required, and thr has a default.
KP_EXPORT(function(sig<SD>("farmcpu_super_dense", KP_ARG(SD, row_indices), KP_ARG(SD, pvalue), KP_ARG(SD, g),
                           KP_DEF(SD, thr)),
                   &farmcpu::farmcpu_super_dense_run));
// This is the packed twin of farmcpu_super_dense: packed_group stands where g was, and
// sample_indices is optional.
KP_EXPORT(function(sig<SP>("farmcpu_super_packed", KP_ARG(SP, row_indices), KP_ARG(SP, pvalue), packed_group<SP>(),
                           KP_OPT(SP, sample_indices), KP_DEF(SP, thr)),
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
  // Runs the driver and keeps only three counters from its stats: rows, qtns and qtns_again.
  const farmcpu::FarmcpuRunStats s = farmcpu::farmcpu_packed_driver(in);
  // This order is the order of the tuple Python receives.
  return {s.rows, s.qtns, s.qtns_again};
}
}  // namespace

// The driver entry carries no hold_gil, while farmcpu_write_assoc_tsv does. progress_callback and
// pseudo_tsv are optional.
KP_EXPORT(function(sig<FD>("farmcpu_packed_to_tsv", KP_ARG(FD, y), KP_ARG(FD, x_cov), KP_ARG(FD, chrom),
                           KP_ARG(FD, pos), KP_ARG(FD, allele0), KP_ARG(FD, allele1), packed_group<FD>(),
                           KP_ARG(FD, out_tsv), KP_OPT(FD, sample_indices), KP_OPT(FD, row_indices),
                           KP_DEF(FD, threshold), KP_DEF(FD, max_iter), KP_OPT(FD, qtn_bound),
                           KP_DEF(FD, nbin),
                           KP_DEF(FD, szbin),
                           KP_DEF(FD, threads), KP_OPT(FD, progress_callback), KP_OPT(FD, pseudo_tsv)),
                   &farmcpu_packed_to_tsv));
// The per-site arrays are required and out_tsv comes after them. qtn_idx and pseudo_tsv are
// optional.
KP_EXPORT(function(sig<FW>("farmcpu_write_assoc_tsv", KP_ARG(FW, chrom), KP_ARG(FW, pos), KP_ARG(FW, allele0),
                           KP_ARG(FW, allele1), KP_ARG(FW, maf), KP_ARG(FW, beta), KP_ARG(FW, se), KP_ARG(FW, pwald),
                           KP_ARG(FW, n_obs), KP_ARG(FW, df), KP_ARG(FW, out_tsv), KP_OPT(FW, qtn_idx),
                           KP_OPT(FW, pseudo_tsv)),
                   &farmcpu::farmcpu_write_assoc_tsv_body)
              .hold_gil());

}  // namespace kp::py
