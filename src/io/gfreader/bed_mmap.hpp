// A PLINK .bed file mapped whole, handed out as raw packed rows, with scans
// that never decode a genotype (byte checksums, code totals, filter counts).
// Python-free.
//
// Failures are kp::Error: kind Index for a row index or seek position out of
// range, kind Default (RuntimeError at the entries) for everything else.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "io/gfcore/gfcore.hpp"
#include "io/gfreader/gfreader.hpp"

namespace kp::gf {

// An opened .bed: row i is bytes [3 + i * bytes_per_snp, 3 + (i + 1) * bytes_per_snp)
// of `map`; the payload holds exactly n_snps rows.
struct BedMmapState {
  std::string prefix;  // normalised (plink_prefix_from_path)
  ReadOnlyMap map;
  uint64_t n_samples = 0;
  uint64_t n_snps = 0;
  uint64_t bytes_per_snp = 0;
  uint64_t cursor = 0;  // 0 <= cursor <= n_snps

  const uint8_t* base() const { return map.data(); }
  uint64_t map_len() const { return map.size(); }
};

// Normalises the prefix, counts .fam samples and .bim records, maps the .bed
// (advised sequential) and checks its header and payload against both. The
// sample IDs and site records read on the way are moved into the optional
// out-parameters.
BedMmapState open_bed_mmap_reader(const std::string& prefix, std::vector<std::string>* sample_ids = nullptr,
                                  BimTable* sites = nullptr);

// Byte range [start, end) and row count of up to max_rows rows from start_row,
// clipped at n_snps; (3, 3, 0) for no row.
struct BedByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t rows = 0;
};
BedByteRange bed_slice_in_map(const BedMmapState& s, uint64_t start_row, uint64_t max_rows);
// The bytes of one row; kind Index "snp_index out of range: {} >= n_snps={}".
BedByteRange bed_row_in_map(const BedMmapState& s, uint64_t snp_index);
// bed_slice_in_map as a span of the mapping (empty at byte 3 for no row).
struct BedMappedRows {
  std::span<const uint8_t> bytes;
  uint64_t rows = 0;
};
BedMappedRows bed_rows_in_map(const BedMmapState& s, uint64_t start_row, uint64_t max_rows);

// Sum modulo 2^64 of the span read as little-endian 64-bit words, a final
// partial word padded with zero bytes; 0 for the empty span.
uint64_t bed_bytes_checksum(std::span<const uint8_t> bytes);

// Code totals of whole rows (rows.size() a multiple of bytes_per_row), each
// row counted over its first n_samples codes. In parallel on the worker pool
// the caller runs in, in chunks of 512 rows, when `parallel` and at least 128
// rows; the totals do not depend on the split.
BedCodeCounts bed_rows_code_totals(std::span<const uint8_t> rows, uint64_t bytes_per_row, uint64_t n_samples,
                                   bool parallel);

// Cursor-moving operations of the reader (the cursor moves only on success).
std::span<const uint8_t> bed_mmap_next_rows(BedMmapState& s, uint64_t max_rows, uint64_t& rows);
void bed_mmap_seek(BedMmapState& s, uint64_t snp_index);

struct BedScanChecksum {
  uint64_t checksum = 0, rows = 0, blocks = 0;
};
BedScanChecksum bed_mmap_scan_checksum(BedMmapState& s, uint64_t max_rows, uint64_t block_rows);
uint64_t bed_mmap_random_checksum(const BedMmapState& s, std::span<const uint64_t> snp_indices);

struct BedScanCounts {
  BedCodeCounts counts;
  uint64_t rows = 0, blocks = 0;
};
BedScanCounts bed_mmap_scan_qc_counts(BedMmapState& s, uint64_t max_rows, uint64_t block_rows, bool parallel);
BedCodeCounts bed_mmap_random_qc_counts(const BedMmapState& s, std::span<const uint64_t> snp_indices, bool parallel);

struct BedScanKept {
  uint64_t kept = 0, rows = 0, blocks = 0;
};
// Rows that the packed preparation's row rule keeps (heterozygosity band on
// when het_threshold > 0). Thresholds are checked first, even at the end.
BedScanKept bed_mmap_scan_filter_counts(BedMmapState& s, float maf_threshold, float max_missing_rate,
                                        float het_threshold, uint64_t max_rows, uint64_t block_rows, bool parallel);

// ---------------------------------------------------------------- entry bodies
// The methods of BedMmapReader; packed rows are copied out as (rows,
// bytes_per_snp) arrays, one row as (bytes_per_snp,).

struct BedRowsArgs {
  uint64_t start_snp{0};
  uint64_t max_rows{0};
};
// The scans' block settings.
struct BedScanArgs {
  uint64_t max_rows{0};
  uint64_t block_rows{8192};
  bool parallel{true};
};
struct BedFilterScanArgs : QualityThresholds, BedScanArgs {
  float het_threshold{0.0f};
};
struct BedPickArgs {
  std::vector<uint64_t> snp_indices;
  bool parallel{true};
};

BedMmapState bed_mmap_open(std::string prefix);
void bed_mmap_reset(BedMmapState& s);
OwnedArray<uint8_t> bed_mmap_next_rows_packed(BedMmapState& s, uint64_t max_rows);
OwnedArray<uint8_t> bed_mmap_read_rows_packed(BedMmapState& s, const BedRowsArgs& in);
OwnedArray<uint8_t> bed_mmap_get_row_packed(BedMmapState& s, uint64_t snp_index);
// (checksum, rows, blocks)
std::tuple<uint64_t, uint64_t, uint64_t> bed_mmap_scan_checksum_body(BedMmapState& s, const BedScanArgs& in);
uint64_t bed_mmap_random_checksum_body(BedMmapState& s, std::vector<uint64_t> snp_indices);
// (n_missing, n_het, n_hom_alt, rows, blocks)
std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t> bed_mmap_scan_qc_body(BedMmapState& s,
                                                                                  const BedScanArgs& in);
// (n_missing, n_het, n_hom_alt, number of indices)
std::tuple<uint64_t, uint64_t, uint64_t, uint64_t> bed_mmap_random_qc_body(BedMmapState& s, const BedPickArgs& in);
// (kept, rows, blocks)
std::tuple<uint64_t, uint64_t, uint64_t> bed_mmap_scan_filter_body(BedMmapState& s, const BedFilterScanArgs& in);

}  // namespace kp::gf
