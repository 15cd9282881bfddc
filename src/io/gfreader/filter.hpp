// PLINK-to-PLINK filters: copy a fileset into a new one with chosen samples
// (any order), site filters and per-row quality filters, working on the
// 2-bit codes (in memory through file reads, block by block from a memory
// map) or on decoded rows (streamed). Python-free.
//
// Every written site has its second .bim allele as the minor allele: a kept
// row whose second-allele frequency is above 0.5 is written with codes 00
// and 11 exchanged and its alleles swapped. Failures are kp::Error: argument
// checks with kind Value, everything else kind Default.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "io/gfreader/gfreader.hpp"
#include "io/gfreader/plink_writer.hpp"
#include "io/site.hpp"

namespace kp::gf {

// ---------------------------------------------------------------- row kernels

// dst[i] = src[i] with codes 00 and 11 exchanged in every bit pair (01, 10
// kept). Equal lengths.
void flip_packed_row_codes(std::span<const uint8_t> src, std::span<uint8_t> dst);
void flip_packed_row_codes_in_place(std::span<uint8_t> row);
// Mask of the used bit pairs of a row's last byte for n samples: 0xFF when
// n % 4 == 0, else the low 2 * (n % 4) bits.
inline uint8_t last_byte_mask(uint64_t n) { return n % 4 == 0 ? 0xFF : static_cast<uint8_t>((1u << (2 * (n % 4))) - 1); }

// Bits set in a AND b AND c (three equal-length word runs).
uint64_t popcount_and3_words(std::span<const uint64_t> a, std::span<const uint64_t> b, std::span<const uint64_t> c);

// A maximal run of selected samples inside one 32-sample half of a mask
// word: samples 32 * half + first ... + len - 1.
struct SelectionRun {
  uint32_t half = 0;
  uint8_t first = 0;  // 0..31
  uint8_t len = 0;    // 1..32
};
// Runs of set bits of a selection mask, in ascending sample order.
std::vector<SelectionRun> selection_runs_from_mask(std::span<const uint64_t> mask);
// Packs the selected codes of `src` (a whole source row) in ascending order
// into `out` (ceil(n_selected / 4) bytes, zeroed here; codes past the last
// selected one are 00). Returns the number of 64-bit output words produced.
uint64_t collapse_subset_row(std::span<const uint8_t> src, std::span<const SelectionRun> runs, std::span<uint8_t> out);

// The same compaction by 64-bit source word: for each word holding selected
// samples, the 2-bit pairs of its selected samples (`pairs`, bits 2k and
// 2k + 1 for sample k of the word) and their number of bits.
struct SelectionWord {
  uint32_t word = 0;
  uint32_t bits = 0;  // 2 * selected samples in the word (2..64)
  uint64_t pairs = 0;
};
std::vector<SelectionWord> selection_words_from_mask(std::span<const uint64_t> mask);
// Output identical to collapse_subset_row; uses the processor's bit-extract
// instruction (BMI2 processors only, see has_bit_extract()).
uint64_t collapse_subset_row_bmi2(std::span<const uint8_t> src, std::span<const SelectionWord> words,
                                  std::span<uint8_t> out);
bool has_bit_extract();

// ---------------------------------------------------------------- output

// "{path}: {error text}".
std::string path_io_error(const std::string& path, const std::string& error);

// "{chrom}\t{chrom}_{pos}\t0\t{pos}\t{a1}\t{a2}\n" with the alleles exchanged
// for a flipped site. An I/O failure is thrown with the error's text alone.
void write_plink_bim_line(BufferedFile& bim, const SiteRecord& site, bool flip);

// Refuses (kind Value) an output prefix whose .bed, .bim or .fam is the same
// file as the source's .bed, .bim or .fam (same device and inode, or the
// same canonical path), before anything is written.
void refuse_output_over_source(const std::string& src_prefix, const std::string& out_prefix);

// ---------------------------------------------------------------- filters

// Argument checks shared by the three filters (kind Value), in the order:
// prefixes (normalised; "src_prefix/out_prefix must not be empty"),
// maf_threshold, max_missing_rate.
void check_filter_prefixes_and_rates(std::string& src_prefix, std::string& out_prefix, float maf_threshold,
                                     float max_missing_rate);
// `model` (None = "add", ASCII-lower-cased) -> heterozygosity switch; kind Value
// "model must be one of: add, dom, rec, het".
bool het_switch_from_model(const std::optional<std::string>& model);
// kind Value "het_threshold must be within [0, 0.5]" (NaN refused).
void check_het_threshold(float het_threshold);

struct BedFilterSelection {
  std::optional<std::vector<std::string>> sample_ids;
  std::optional<std::vector<ChromPos>> snp_sites;
  std::optional<ChromRange> bim_range;
  std::optional<std::vector<std::string>> chr_keys;
  std::optional<int32_t> bp_min;
  std::optional<int32_t> bp_max;
  std::optional<std::vector<ChromRange>> ranges;  // an empty list selects no site
};

struct BedFilterEngineInput {
  std::vector<std::string> sample_ids;    // output order
  std::vector<uint64_t> sample_indices;   // source column of each
  const std::vector<SiteRecord>* sites = nullptr;  // one per source row
  std::vector<uint64_t> site_indices;     // selected rows, strictly increasing
  uint64_t n_src = 0;
  float maf_threshold = 0.0f;
  float max_missing_rate = 1.0f;
  float het_threshold = 0.02f;
  bool het_switch = false;
};

// Writes out_prefix.{fam,bed,bim} from the selection (renamed into place
// together once all three are complete); returns rows written.
// Prefixes as given (already normalised).
uint64_t bed_filter_engine(const std::string& src_prefix, const std::string& out_prefix,
                           const BedFilterEngineInput& input);

struct BedFilterCounts {
  uint64_t written = 0, selected_sites = 0, samples = 0;
};
// Checks (fill_missing refused), then selection and the engine.
BedFilterCounts bed_filter_to_plink(std::string src_prefix, std::string out_prefix, float maf_threshold,
                                    float max_missing_rate, bool fill_missing, const std::optional<std::string>& model,
                                    std::optional<float> het_threshold, const BedFilterSelection& selection);

struct BedMmapFilterCounts {
  uint64_t written = 0, scanned = 0, samples = 0, blocks = 0;
};
// Every sample, every row through the keep/flip rule (heterozygosity band
// on when het_threshold > 0), blocks of block_rows rows (0 counts as 1)
// decided in parallel when `parallel` and at least 128 rows.
// KELPRA_BED_MMAP_PRETOUCH (read at each call) touches each block's pages first.
BedMmapFilterCounts bed_mmap_filter_to_plink(std::string src_prefix, std::string out_prefix, float maf_threshold,
                                             float max_missing_rate, float het_threshold, uint64_t block_rows,
                                             bool parallel);

struct BedStreamFilterCounts {
  uint64_t written = 0, scanned = 0, samples = 0;
};
// Row by row: decode, the shared decoded-row filter, re-pack (unused pairs 00).
BedStreamFilterCounts bed_filter_stream_to_plink(std::string src_prefix, std::string out_prefix, float maf_threshold,
                                                 float max_missing_rate, const std::optional<std::string>& model,
                                                 std::optional<float> het_threshold);

// ---------------------------------------------------------------- bit-packing

// Two LSB-first bit planes per site of a (n_sites, n_samples) float32 block:
// "carries the counted allele" (class 1 or 2) and "at most one copy" (class
// 0 or 1); missing values (negative, NaN, infinite) take the site's most
// frequent class. Result shape (2 * n_sites, ceil(n_samples / 8)), (0, 0)
// without samples. Sites are packed in parallel on the current pool.
OwnedArray<uint8_t> packbits_from_dosage_block(std::span<const float> block, uint64_t n_sites, uint64_t n_samples);

}  // namespace kp::gf
