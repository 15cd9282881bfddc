// Genotype readers: sample and site selection, genotype code counting, and
// the 2-bit packed genotype matrix built from a PLINK fileset (filtered
// preparation, whole loading, statistics scan, byte matrix). Python-free.
//
// Failures are thrown as kp::Error: argument checks with kind Value, file
// and content failures with kind Default (RuntimeError at the entries).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/selection.hpp"
#include "core/values.hpp"
#include "io/site.hpp"

namespace kp::gf {

// ---------------------------------------------------------------- selection

// Resolves `sample_ids` or `sample_indices` (at most one) against the
// source's IDs; neither gives every column in order. The selection holds the
// chosen columns in the caller's order with their IDs. An ID held twice by the
// source names its last column. Failures: "Provide only one of sample_ids or
// sample_indices", "sample_indices is empty", "sample index out of range: {}",
// "duplicate sample index: {}", "sample_ids is empty", "sample id not found: {}",
// "duplicate sample id: {}".
SampleSelection select_samples(const std::vector<std::string>& source_ids,
                               const std::optional<std::vector<std::string>>& sample_ids,
                               const std::optional<std::vector<uint64_t>>& sample_indices);

struct SnpRange {
  uint64_t start = 0;
  uint64_t end = 0;  // exclusive
};
// (chromosome, start, end), both bounds inclusive.
struct ChromRange {
  std::string chrom;
  int32_t start = 0;
  int32_t end = 0;
};
struct ChromPos {
  std::string chrom;
  int32_t pos = 0;
};

// Row indices in reading order; nothing means every row in file order,
// an empty list means no row.
using SiteSelection = std::optional<std::vector<uint64_t>>;

// Resolves one of snp_range, snp_indices, bim_range, snp_sites (chromosome
// names compared exactly). Failures: "Provide only one of snp_range,
// snp_indices, bim_range, or snp_sites", "invalid snp_range: ({}, {})",
// "snp_indices is empty", "snp index out of range: {}", "duplicate snp index: {}",
// "bim_range start > end", "snp_sites is empty", "snp site not found: ({}, {})".
SiteSelection select_sites(const std::vector<SiteRecord>& sites, const std::optional<SnpRange>& snp_range,
                           const std::optional<std::vector<uint64_t>>& snp_indices,
                           const std::optional<ChromRange>& bim_range,
                           const std::optional<std::vector<ChromPos>>& snp_sites);

// A site filter over normalised chromosome keys; absent members do not restrict.
struct SiteFilter {
  struct KeyPos {
    std::string key;
    int32_t pos;
    bool operator==(const KeyPos&) const = default;
  };
  struct KeyPosHash {
    size_t operator()(const KeyPos& k) const noexcept;
  };
  std::optional<std::unordered_set<KeyPos, KeyPosHash>> site_set;
  std::optional<ChromRange> bim_range;  // normalised chromosome
  std::optional<std::unordered_set<std::string>> chrom_keys;
  std::optional<int32_t> bp_min;
  std::optional<int32_t> bp_max;
  std::vector<ChromRange> ranges;  // normalised; restricts only when non-empty
  // True when a `ranges` list was passed, even an empty one (which restricts
  // nothing here; callers for which an empty list selects no site test this).
  bool ranges_given = false;

  // No member restricts.
  bool empty() const {
    return !site_set && !bim_range && !chrom_keys && !bp_min && !bp_max && ranges.empty();
  }
};

// Builds a site filter. Failures: "bp_min cannot be greater than bp_max",
// "bim_range start cannot be greater than end", "One range has start > end".
SiteFilter select_site_ranges(const std::optional<std::vector<ChromPos>>& snp_sites,
                              const std::optional<ChromRange>& bim_range,
                              const std::optional<std::vector<std::string>>& chr_keys,
                              std::optional<int32_t> bp_min, std::optional<int32_t> bp_max,
                              const std::optional<std::vector<ChromRange>>& ranges);

bool site_filter_matches(const SiteFilter& filter, const SiteRecord& site);
// Removes, in place and keeping the order, every selected row whose site
// does not match (a present selection only).
void site_selection_retain(SiteSelection& selection, const std::vector<SiteRecord>& sites, const SiteFilter& filter);
// Selection then filter, for sources read by row index: the filter narrows a
// present selection, or picks the matching rows in file order.
SiteSelection combine_site_selection(const std::vector<SiteRecord>& sites, SiteSelection selection,
                                     const SiteFilter& filter);

// Trimmed, a leading "chr" (any case) dropped, trimmed again, ASCII upper-cased.
std::string normalize_chrom_key(std::string_view text);
// Trimmed, and one trailing ".bed", ".bim" or ".fam" (any case) cut.
std::string plink_prefix_from_path(std::string_view path);
// One trailing ".bed", ".bim" or ".fam" (any case) cut; nothing trimmed.
std::string cut_plink_suffix(std::string_view prefix);

// ---------------------------------------------------------------- code counts

// Counts of codes 01, 10 and 11 (saturating).
struct BedCodeCounts {
  uint64_t n_missing = 0;
  uint64_t n_het = 0;
  uint64_t n_hom_alt = 0;
  bool operator==(const BedCodeCounts&) const = default;
};

// Codes of the first n_samples samples of a packed row; padding codes are
// never counted. Needs floor(n/4) bytes, one more when n % 4 != 0 (internal
// error otherwise). Picks the portable or a vector whole-byte counter from n,
// the level of the "code_count" family (core/cpu.hpp) and
// KELPRA_BED_AVX2_MODE (read once); all agree exactly.
BedCodeCounts count_bed_row_codes(std::span<const uint8_t> row, uint64_t n_samples);
// Whole-byte counters over 4 * len samples (no padding handling).
BedCodeCounts count_bed_row_codes_portable(const uint8_t* bytes, size_t len);
// The same compiled for the POPCNT instruction (the vector counters' tails;
// POPCNT processors only, which every AVX2 processor is).
BedCodeCounts count_bed_row_codes_popcnt(const uint8_t* bytes, size_t len);
// AVX2 processors only.
BedCodeCounts count_bed_row_codes_avx2(const uint8_t* bytes, size_t len);
BedCodeCounts count_bed_row_codes_avx2_unrolled(const uint8_t* bytes, size_t len);
// AVX-512 with the vector population count (same counts).
BedCodeCounts count_bed_row_codes_avx512(const uint8_t* bytes, size_t len);
// The processor has the counter above.
bool cpu_has_avx512_popcount();

// ---------------------------------------------------------------- packed matrix

// Keep and flip of one packed row, from counts over its n samples:
// n_called = n - missing, alt_count = 2 * (code 11) + (code 10), n_het =
// code 10 count. In double precision with the thresholds widened: drop when
// the missing rate 1 - n_called / n exceeds max_missing_rate; a row without
// calls is kept exactly when maf_threshold <= 0 and never flipped; with
// het_switch drop when n_het / n_called lies outside [het_threshold,
// 1 - het_threshold]; flip when p = alt_count / (2 n_called) > 0.5; drop when
// maf_threshold > min(p, 1 - p). A dropped row is never flipped.
struct RowDecision {
  bool keep = false;
  bool flip = false;
};
RowDecision bed_row_keep_decision(uint64_t n, uint64_t n_called, uint64_t alt_count, uint64_t n_het, bool het_switch,
                                  float maf_threshold, float max_missing_rate, float het_threshold);
// The same rule from a row's code counts over n samples.
RowDecision bed_counts_keep_decision(const BedCodeCounts& counts, uint64_t n, bool het_switch, float maf_threshold,
                                     float max_missing_rate, float het_threshold);

// Per-row result of the preparation scan.
struct PackedRowScan {
  uint32_t called = 0;
  uint32_t alt_count = 0;
  bool keep = false;
  bool flip = false;
};

struct PackedScanSettings {
  uint64_t n_samples = 0;
  bool het_filter = false;
  float maf_threshold = 0.0f;
  float max_missing_rate = 1.0f;
  float het_threshold = 0.0f;
  bool snps_only = false;
  const std::vector<SiteRecord>* sites = nullptr;
};

// Keep-and-flip decision of one row (missing rate, rows without calls,
// heterozygosity band, flip when p > 0.5, MAF, single-base alleles).
PackedRowScan packed_row_scan(uint64_t row_index, std::span<const uint8_t> row, const PackedScanSettings& settings);

struct RowStats {
  float missing = 0.0f;
  float maf = 0.0f;
  float sd = 0.0f;
};
// Missing rate, MAF and sqrt(2p(1-p)) from counts, in float64 then rounded.
RowStats row_stats_from_counts(uint64_t n_samples, uint64_t called, uint64_t alt_count);

// The packed genotype matrix and its per-row statistics.
struct PackedGenotypeMatrix {
  OwnedArray<uint8_t> packed;       // (kept rows, bytes per row)
  OwnedArray<float> row_missing;
  OwnedArray<float> row_maf;
  OwnedArray<float> row_std;
  OwnedArray<bool> row_flip;
  OwnedArray<bool> site_keep;       // one per .bed row
  uint64_t n_samples = 0;
  uint64_t n_snps = 0;
  uint64_t bytes_per_snp = 0;
};

// Filtered preparation. Checks the thresholds (kind Value: "maf_threshold must
// be within [0, 0.5]", "max_missing_rate must be within [0, 1.0]",
// "het_threshold must be within [0, 0.5]"; NaN refused), cuts a PLINK suffix,
// then runs prepare_packed_core. The row scan runs in parallel in the current
// worker pool (tbb arena).
PackedGenotypeMatrix prepare_packed_arrays(const std::string& prefix, bool snps_only, float maf_threshold,
                                           float max_missing_rate, float het_threshold);
PackedGenotypeMatrix prepare_packed_core(const std::string& prefix, float het_threshold, float maf_threshold,
                                         float max_missing_rate, bool snps_only);

// Every .bed row unchanged with float32 statistics (the .bim is not read).
struct LoadedPacked {
  OwnedArray<uint8_t> packed;  // (n_snps, bytes per row)
  OwnedArray<float> row_missing;
  OwnedArray<float> row_maf;
  OwnedArray<float> row_std;
  uint64_t n_samples = 0;
  uint64_t n_snps = 0;
  uint64_t bytes_per_snp = 0;
};
// Takes the prefix as given (callers cut a suffix first; load_packed_arrays does).
LoadedPacked load_packed_core(const std::string& prefix);
LoadedPacked load_packed_arrays(const std::string& prefix);

// Statistics alone, without copying the genotypes.
struct ScannedStats {
  OwnedArray<float> row_missing;
  OwnedArray<float> row_maf;
  OwnedArray<float> row_std;
  OwnedArray<bool> row_flip;
  OwnedArray<float> row_het;
  uint64_t n_samples = 0;
  uint64_t n_snps = 0;
};
ScannedStats scan_packed_stats_core(const std::string& prefix);

// The float32 statistics of the load and scan paths for one row.
struct LoadRowStats {
  float missing = 0.0f;
  float maf = 0.0f;
  float sd = 0.0f;
  bool flip = false;
  float het = 0.0f;
};
LoadRowStats load_row_stats(const BedCodeCounts& counts, uint64_t n_samples);

// One byte per sample (0, 1, 2 minor-allele copies; 3 missing) of the rows
// that pass the shared row filter; shape (kept rows, n_samples).
OwnedArray<uint8_t> load_bed_u8_matrix_core(const std::string& prefix, float maf_threshold, float max_missing_rate,
                                            bool fill_missing);

// Stage memory reports on standard output when KP_GFREADER_RSS_DEBUG,
// KP_PACKED_IO_DEBUG or KP_GS_DEBUG_STAGE is on (read at every call).
void gfreader_debug_stage(std::string_view stage, std::string_view detail);
// "{} B", "{:.1} KiB", "{:.1} MiB", "{:.2} GiB".
std::string format_byte_size(uint64_t bytes);
// The size of `count` float32 values: format_byte_size(4 * count), saturating.
std::string format_f32_buffer_size(uint64_t count);
// Resident memory of the process from /proc/self/statm (pages times the page
// size, saturating); nothing when the file or its second field is unusable.
std::optional<uint64_t> resident_bytes();
// Prints "{tag}{stage} rss={size} rss_kind=current {detail}" (or "rss=NA
// rss_kind=unavailable" without a reading) and a newline on standard output,
// then flushes it; a failed write or flush is ignored.
void print_rss_stage_line(std::string_view tag, std::string_view stage, std::string_view detail);

}  // namespace kp::gf
