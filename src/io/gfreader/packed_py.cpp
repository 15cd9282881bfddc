// Python entries of the packed genotype matrix: load_bed_2bit_packed,
// scan_bed_2bit_packed_stats, prepare_bed_2bit_packed, load_bed_u8_matrix.
#include "io/gfreader/gfreader.hpp"
#include "py/bind.hpp"

namespace kp::py {
namespace {

// The loaded vectors (packed matrix, per-row missing rate, MAF and standard deviation) are moved
// into one tuple, with the sample count as the last element.
const auto kLoadBed2bitPacked = function(sig("load_bed_2bit_packed", arg<std::string>("prefix")),
                                         [](std::string prefix) {
                                           gf::LoadedPacked r = gf::load_packed_arrays(prefix);
                                           return std::make_tuple(std::move(r.packed), std::move(r.row_missing),
                                                                  std::move(r.row_maf), std::move(r.row_std),
                                                                  r.n_samples);
                                         });

const auto kScanBed2bitPackedStats = function(sig("scan_bed_2bit_packed_stats", arg<std::string>("prefix")),
                                              [](std::string prefix) {
                                                // The prefix goes through cut_plink_suffix first, so
                                                // a path ending in .bed, .bim or .fam (any case)
                                                // names the same fileset as its bare prefix.
                                                gf::ScannedStats r =
                                                    gf::scan_packed_stats_core(gf::cut_plink_suffix(prefix));
                                                // Each stats vector should hold one entry per SNP.
                                                // Only row_maf is checked here, and a mismatch is
                                                // raised as an error instead of being handed to
                                                // Python.
                                                if (r.row_maf.size() != r.n_snps)
                                                  fail("internal error: stats rows mismatch after BED scan");
                                                return std::make_tuple(std::move(r.row_missing), std::move(r.row_maf),
                                                                       std::move(r.row_std), std::move(r.row_flip),
                                                                       std::move(r.row_het), r.n_samples);
                                              });

// From Python the order is maf_threshold, max_missing_rate, het_threshold, snps_only, with
// defaults 0, 1, 0 and false.
const auto kPrepareBed2bitPacked =
    function(sig("prepare_bed_2bit_packed", arg<std::string>("prefix"), arg<float>("maf_threshold", 0.0),
                 arg<float>("max_missing_rate", 1.0), arg<float>("het_threshold", 0.0),
                 arg<bool>("snps_only", false)),
             [](std::string prefix, float maf, float missing, float het, bool snps_only) {
               // The core takes snps_only before the three thresholds, unlike the Python
               // signature, so a change in the order on either side must be matched in this call.
               gf::PackedGenotypeMatrix m = gf::prepare_packed_arrays(prefix, snps_only, maf, missing, het);
               return std::make_tuple(std::move(m.packed), std::move(m.row_missing), std::move(m.row_maf),
                                      std::move(m.row_std), std::move(m.row_flip), std::move(m.site_keep),
                                      m.n_samples, m.n_snps);
             });

const auto kLoadBedU8Matrix =
    function(sig("load_bed_u8_matrix", arg<std::string>("prefix"), opt<float>("maf_threshold"),
                 opt<float>("max_missing_rate"), opt<bool>("fill_missing")),
             [](std::string prefix, std::optional<float> maf, std::optional<float> missing, std::optional<bool> fill) {
               // Unset optional arguments fall back to a MAF threshold of 0, a missing rate of 1
               // and no filling of missing calls.
               return gf::load_bed_u8_matrix_core(prefix, maf.value_or(0.0f), missing.value_or(1.0f),
                                                  fill.value_or(false));
             })
        .hold_gil();

}  // namespace

KP_EXPORT_FUNCTION(fn_load_bed_2bit_packed, kLoadBed2bitPacked);
KP_EXPORT_FUNCTION(fn_scan_bed_2bit_packed_stats, kScanBed2bitPackedStats);
KP_EXPORT_FUNCTION(fn_prepare_bed_2bit_packed, kPrepareBed2bitPacked);
KP_EXPORT_FUNCTION(fn_load_bed_u8_matrix, kLoadBedU8Matrix);

}  // namespace kp::py
