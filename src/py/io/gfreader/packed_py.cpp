// Python entries of the packed genotype matrix: load_bed_2bit_packed,
// scan_bed_2bit_packed_stats, prepare_bed_2bit_packed, load_bed_u8_matrix.
#include "io/gfreader/gfreader.hpp"
#include "py/io/gfreader/selection_py.hpp"
#include "py/bind.hpp"

namespace kp::py {
namespace {

// The returned arrays are moved out of the loaded result into the tuple (packed, row_missing,
// row_maf, row_std, n_samples).
KP_EXPORT(function(sig("load_bed_2bit_packed", arg<std::string>("prefix")), [](std::string prefix) {
  gf::LoadedPacked r = gf::load_packed_arrays(prefix);
  return std::make_tuple(std::move(r.packed), std::move(r.row_missing), std::move(r.row_maf), std::move(r.row_std),
                         r.n_samples);
}));

// Unlike the loader above, this strips the PLINK suffix from the prefix first. It returns row_flip
// and row_het as well.
KP_EXPORT(function(sig("scan_bed_2bit_packed_stats", arg<std::string>("prefix")), [](std::string prefix) {
  gf::ScannedStats r = gf::scan_packed_stats_core(gf::cut_plink_suffix(prefix));
  // Raises if the per-site MAF array length differs from the site count the scan reported.
  if (r.row_maf.size() != r.n_snps) fail("internal error: stats rows mismatch after BED scan");
  return std::make_tuple(std::move(r.row_missing), std::move(r.row_maf), std::move(r.row_std), std::move(r.row_flip),
                         std::move(r.row_het), r.n_samples);
}));

// The MAF and missing-rate thresholds come from the QualityThresholds base. het_threshold and
// snps_only take their declared defaults.
struct PrepareIn : QualityThresholds {
  std::string prefix;
  float het_threshold;
  bool snps_only;
};
KP_EXPORT(function(sig<PrepareIn>("prepare_bed_2bit_packed", KP_ARG(PrepareIn, prefix), threshold_group(),
                                  KP_DEF(PrepareIn, het_threshold), KP_DEF(PrepareIn, snps_only)),
                   [](const PrepareIn& in) {
                     // prepare_packed_arrays takes snps_only before the thresholds, which is not
                     // the order of the struct's members.
                     gf::PackedGenotypeMatrix m = gf::prepare_packed_arrays(in.prefix, in.snps_only, in.maf_threshold,
                                                                            in.max_missing_rate, in.het_threshold);
                     // Eight elements: six arrays, then n_samples and n_snps.
                     return std::make_tuple(std::move(m.packed), std::move(m.row_missing), std::move(m.row_maf),
                                            std::move(m.row_std), std::move(m.row_flip), std::move(m.site_keep),
                                            m.n_samples, m.n_snps);
                   }));

struct U8In {
  std::string prefix;
  std::optional<float> maf_threshold, max_missing_rate;
  std::optional<bool> fill_missing;
};
KP_EXPORT(
    function(sig<U8In>("load_bed_u8_matrix", KP_ARG(U8In, prefix), chunk_filter_group<U8In>()), [](const U8In& in) {
      // None becomes maf 0.0, missing rate 1.0 and fill false. hold_gil keeps the interpreter lock
      // for the whole load.
      return gf::load_bed_u8_matrix_core(in.prefix, in.maf_threshold.value_or(0.0f), in.max_missing_rate.value_or(1.0f),
                                         in.fill_missing.value_or(false));
    }).hold_gil());

}  // namespace
}  // namespace kp::py
