// Python entries of the fixed-effect association scans.
#include "py/bind.hpp"
#include "stats/glm/glm_scan.hpp"
#include "py/stats/packed/packed_py.hpp"

namespace kp::py {
namespace {

using glm::DenseScanIn;
using glm::GlmRowLayout;
using glm::PackedScanIn;
using glm::PackedTsvIn;
using glm::StreamBedIn;

// y, x and ixx, then the rows: the model group of the scans.
template <class S>
auto model_group() {
  // Declares y, x and ixx as required arguments in that order, so every signature built from this
  // group takes them first; the streaming scan declares them one by one after its prefix instead.
  return group(KP_ARG(S, y), KP_ARG(S, x), KP_ARG(S, ixx));
}
template <class S>
auto step_threads() {
  // Both use KP_DEF, so a caller may leave out step and threads and get the declared defaults.
  return group(KP_DEF(S, step), KP_DEF(S, threads));
}
template <class S>
auto packed_scan_group() {
  // The packed scans take the model arguments first and then the packed-matrix arguments shared
  // through packed_py.hpp.
  return group(model_group<S>(), packed_group<S>());
}

// glmf32 and glmf32_full.
auto dense_sig(const char* name) {
  // glmf32 and glmf32_full accept exactly the same arguments; only the GlmRowLayout that each
  // lambda passes to glmf32_run differs.
  return sig<DenseScanIn>(name, model_group<DenseScanIn>(), KP_ARG(DenseScanIn, g), step_threads<DenseScanIn>());
}

// Holds only y and x; unlike the scan inputs, it has no ixx or genotype field.
struct IxxIn {
  ArrayRef<double, 1> y;
  ArrayRef<double, 2> x;
};

using P = PackedScanIn;
// The two packed signatures differ only in their last group: kPacked takes no progress arguments,
// while kPackedAssoc takes the progress group.
const auto kPacked = sig<P>("glmf32_packed", packed_scan_group<P>(), KP_OPT(P, sample_indices), step_threads<P>(),
                            no_progress_group<P>());
const auto kPackedAssoc = sig<P>("glmf32_packed_assoc", packed_scan_group<P>(), KP_OPT(P, sample_indices),
                                 step_threads<P>(), progress_group<P>());

using T = PackedTsvIn;
// On top of the packed scan, this takes the per-row chrom, pos and allele columns, the output path
// and an optional row_indices selection.
const auto kPackedTsv = sig<T>("glmf32_packed_assoc_to_tsv", packed_scan_group<T>(), KP_ARG(T, chrom), KP_ARG(T, pos),
                               KP_ARG(T, allele0), KP_ARG(T, allele1), KP_ARG(T, out_tsv), KP_OPT(T, sample_indices),
                               KP_OPT(T, row_indices), step_threads<T>(), progress_group<T>());

using B = StreamBedIn;
// Reads genotypes from a file prefix rather than from a packed matrix argument; mmap_window_mb is
// optional and comes last.
const auto kStream =
    sig<B>("lm_stream_bed_to_tsv", KP_ARG(B, prefix), KP_ARG(B, y), KP_ARG(B, x), KP_ARG(B, ixx), KP_ARG(B, out_tsv),
           KP_OPT(B, sample_ids), threshold_group<B>(), KP_DEF(B, genetic_model),
           KP_DEF(B, het_threshold), KP_DEF(B, snps_only), KP_DEF(B, chunk_size),
           KP_DEF(B, threads), progress_group<B>(), KP_OPT(B, mmap_window_mb));

}  // namespace

// Uses the SnpAndPvalues layout; the prose gives m rows of q0 + 3 columns, so q0 = 2 gives 5
// columns.
KP_EXPORT(function(dense_sig("glmf32"),
                   [](const DenseScanIn& in) { return glm::glmf32_run(in, GlmRowLayout::SnpAndPvalues); })
              .with_prose("Fast GLM interface:\ny: (n,) float64\nX: (n, q0) float64\nixx: (q0, q0) float64\nG: (m, n) "
                          "float32 (marker rows)\n\nReturns: (m, q0 + 3) float64\n  col0: beta_snp\n  col1: se_snp\n  "
                          "col2..: p-values for coefficients (q0 covariates + snp)"));
// With the AllCoefficients layout there are three columns per coefficient; q0 = 2 gives 3 * (2 +
// 1) = 9 columns, and the SNP's beta sits at col[6].
KP_EXPORT(
    function(dense_sig("glmf32_full"),
             [](const DenseScanIn& in) { return glm::glmf32_run(in, GlmRowLayout::AllCoefficients); })
        .with_prose("Full GLM interface (returns beta/se/p for all coefficients).\n\nReturns: (m, 3 * (q0 + 1)) "
                    "float64\n  For each coefficient j (0..q0 covariates, q0 is SNP):\n    col[3*j+0] = beta_j\n    "
                    "col[3*j+1] = se_j\n    col[3*j+2] = p_j"));
// This is the only entry in this file that calls hold_gil.
KP_EXPORT(function(sig<IxxIn>("glm_ixx_from_x_qr", KP_ARG(IxxIn, y), KP_ARG(IxxIn, x)), [](const IxxIn& in) {
            return glm::glm_ixx_from_x_qr_body(in.y, in.x);
          }).hold_gil());
// Same row layout as glmf32, applied to the packed matrix.
KP_EXPORT(function(kPacked,
                   [](const PackedScanIn& in) { return glm::glmf32_packed_run(in, GlmRowLayout::SnpAndPvalues); }));
// The assoc variant asks glmf32_packed_run for the SnpWithLrt row layout.
KP_EXPORT(function(kPackedAssoc,
                   [](const PackedScanIn& in) { return glm::glmf32_packed_run(in, GlmRowLayout::SnpWithLrt); }));
// The body takes PackedTsvIn directly, so no adapting lambda is needed.
KP_EXPORT(function(kPackedTsv, &glm::glmf32_packed_assoc_to_tsv_run));
KP_EXPORT(function(kStream, &glm::lm_stream_bed_to_tsv_run)
              .with_prose("End-to-end LM streaming scan on PLINK BED:\nread BED chunk -> per-row "
                          "filter/model/center -> parallel LM assoc -> write TSV"));

}  // namespace kp::py
