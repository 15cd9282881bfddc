// The memory-mapped .bed row reader: opening, row ranges, paging and scans.
#include "io/gfreader/bed_mmap.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/text/text.hpp"

namespace kp::gf {

namespace {

// Saturation value for sat_add and the overflow limit in the offset checks.
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
// Scans with fewer rows than this run serially, since splitting them is not worth it.
constexpr uint64_t kParallelMinRows = 128;
// Rows, or indices, per parallel task. chunked_counts gives each task its own result slot.
constexpr uint64_t kChunkRows = 512;
// Random-index counts below this size run serially.
constexpr uint64_t kParallelMinIndices = 256;

std::string num(uint64_t v) { return std::to_string(v); }

// Clamps at 2^64−1 instead of wrapping. Totals and the cursor therefore never fall back to small
// values.
uint64_t sat_add(uint64_t a, uint64_t b) { return a + b < a ? kU64Max : a + b; }

void add_counts(BedCodeCounts& t, const BedCodeCounts& c) {
  t.n_missing = sat_add(t.n_missing, c.n_missing);
  t.n_het = sat_add(t.n_het, c.n_het);
  t.n_hom_alt = sat_add(t.n_hom_alt, c.n_hom_alt);
}

// Rows left to scan from the cursor: all when max_rows is 0 or too large.
uint64_t scan_rows_wanted(const BedMmapState& s, uint64_t max_rows) {
  // Assumes cursor ≤ n_snps, which seek, the scans and next_rows all keep. With cursor 90 and
  // n_snps 100: max_rows 0 gives 10, max_rows 4 gives 4, max_rows 50 gives 10.
  const uint64_t left = s.n_snps - s.cursor;
  return (max_rows == 0 || max_rows > left) ? left : max_rows;
}

// Calls block(span, rows) for each block of the scan from the cursor, then
// moves the cursor; a failure leaves it where it was.
template <class F>
uint64_t scan_blocks(BedMmapState& s, uint64_t max_rows, uint64_t block_rows, F&& block, uint64_t& rows_done) {
  // A block size of 0 would make no progress, so it is raised to one row per block.
  if (block_rows == 0) block_rows = 1;
  rows_done = 0;
  if (s.cursor >= s.n_snps) return 0;
  const uint64_t want = scan_rows_wanted(s, max_rows);
  uint64_t blocks = 0;
  while (rows_done < want) {
    const uint64_t take = std::min(block_rows, want - rows_done);
    // Reads relative to the unchanged cursor plus rows_done. The cursor itself moves only after
    // every block has run, so an exception thrown by `block` propagates with the cursor untouched.
    BedMappedRows r = bed_rows_in_map(s, s.cursor + rows_done, take);
    // An empty slice ends the loop early instead of spinning.
    if (r.rows == 0) break;
    block(r.bytes, r.rows);
    rows_done += r.rows;
    ++blocks;
  }
  s.cursor = std::min(sat_add(s.cursor, rows_done), s.n_snps);
  return blocks;
}

// Calls per_chunk(first, count) over [0, n) in chunks of `chunk`, in
// parallel on the current pool, and sums the counts it returns.
template <class F>
BedCodeCounts chunked_counts(uint64_t n, uint64_t chunk, F&& per_chunk) {
  // Rounds up: n=1300 with chunk 512 gives 3 chunks covering 512, 512 and 276. When n is 0 there
  // are no chunks and the totals stay zero.
  const uint64_t n_chunks = (n + chunk - 1) / chunk;
  std::vector<BedCodeCounts> part(n_chunks);
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n_chunks, 1), [&](const tbb::blocked_range<uint64_t>& r) {
    for (uint64_t c = r.begin(); c != r.end(); ++c) {
      const uint64_t first = c * chunk;
      // Each task writes only its own slot, so no locking is needed. The serial sum afterwards
      // gives the same totals however the work was scheduled.
      part[c] = per_chunk(first, std::min(chunk, n - first));
    }
  });
  BedCodeCounts t;
  for (const auto& p : part) add_counts(t, p);
  return t;
}

// Row i starts at p + i*bps. Only the first n samples of each row are counted, so the padding bits
// in a row's last byte are left out.
BedCodeCounts rows_totals_serial(const uint8_t* p, uint64_t rows, uint64_t bps, uint64_t n) {
  BedCodeCounts t;
  for (uint64_t i = 0; i < rows; ++i) add_counts(t, count_bed_row_codes({p + i * bps, static_cast<size_t>(bps)}, n));
  return t;
}

}  // namespace

// ---------------------------------------------------------------- opening

BedMmapState open_bed_mmap_reader(const std::string& prefix_in, std::vector<std::string>* ids_out,
                                  BimTable* sites_out) {
  BedMmapState s;
  // The .fam, .bim and .bed paths are all built from this one prefix.
  s.prefix = plink_prefix_from_path(prefix_in);
  if (s.prefix.empty()) fail("prefix must not be empty");
  std::vector<std::string> ids = read_fam_sample_ids(s.prefix);
  s.n_samples = ids.size();
  // Zero samples would make bytes_per_snp 0, which the payload checks below divide by.
  if (s.n_samples == 0) fail("no samples found in PLINK FAM input");
  BimTable sites = read_bim_table(s.prefix + ".bim");
  s.n_snps = sites.size();

  const std::string path = s.prefix + ".bed";
  OpenedBed bed = open_bed_file(path,
                                {"failed to open " + path + ": ", "failed to mmap " + path + ": ",
                                 path + ": file too small for BED header",
                                 path + ": only SNP-major BED (0x6C 0x1B 0x01) is supported"},
                                true);
  s.map = std::move(bed.map);
  const uint64_t len = bed.file_len;
  // Sequential read-ahead is only a hint, so its result is ignored.
  if (len > 0) (void)::madvise(const_cast<uint8_t*>(s.map.data()), static_cast<size_t>(len), MADV_SEQUENTIAL);
  // A mapping stays valid after its descriptor is closed, so the file is not kept open.
  bed.file.close();

  // Two bits per sample, four samples per byte, rounded up: 10 samples take 3 bytes per SNP.
  s.bytes_per_snp = (s.n_samples + 3) / 4;
  // The first three bytes of the file are the BED header. Every row offset below adds 3 for the
  // same reason.
  const uint64_t payload = len - 3;
  if (payload % s.bytes_per_snp != 0)
    fail(path + ": invalid BED payload length " + num(payload) + ", bytes_per_snp=" + num(s.bytes_per_snp));
  // With 10 samples and 5 BIM sites, the file must be 3 + 5×3 = 18 bytes long.
  if (payload / s.bytes_per_snp != s.n_snps)
    fail(path + ": BED/BIM SNP count mismatch: bed=" + num(payload / s.bytes_per_snp) + ", bim=" + num(s.n_snps));
  s.cursor = 0;
  if (ids_out) *ids_out = std::move(ids);
  if (sites_out) *sites_out = std::move(sites);
  return s;
}

// ---------------------------------------------------------------- row ranges

BedByteRange bed_slice_in_map(const BedMmapState& s, uint64_t start_row, uint64_t max_rows) {
  // start_row may equal n_snps, which means the end of the file. It then gives an empty range at
  // offset 3.
  if (start_row > s.n_snps) fail("start_snp out of range: " + num(start_row) + " > n_snps=" + num(s.n_snps));
  if (max_rows == 0 || start_row == s.n_snps) return {3, 3, 0};
  uint64_t start_off;
  if (__builtin_mul_overflow(start_row, s.bytes_per_snp, &start_off) || start_off > kU64Max - 3)
    fail("BED byte offset overflow");
  // Rows are clipped to the file's end. With n_snps 100, bps 3, start 98 and max_rows 5, rows is
  // 2, start is 3+294 = 297 and end is 3+300 = 303.
  const uint64_t rows = std::min(sat_add(start_row, max_rows), s.n_snps) - start_row;
  uint64_t span;
  if (__builtin_mul_overflow(rows, s.bytes_per_snp, &span)) fail("BED row span overflow");
  uint64_t end_rows, end;
  if (__builtin_mul_overflow(start_row + rows, s.bytes_per_snp, &end_rows) || end_rows > kU64Max - 3)
    fail("BED end byte overflow");
  end = 3 + end_rows;
  // Checked against the actual mapping as well, so an offset past the mapped bytes is refused
  // instead of read.
  if (end > s.map_len())
    fail("BED slice exceeds mmap length: end_byte=" + num(end) + ", mmap_len=" + num(s.map_len()));
  return {3 + start_off, end, rows};
}

// Unlike slices, a single row must exist. Its errors carry ErrKind::Index.
BedByteRange bed_row_in_map(const BedMmapState& s, uint64_t snp_index) {
  if (snp_index >= s.n_snps)
    fail(ErrKind::Index, "snp_index out of range: " + num(snp_index) + " >= n_snps=" + num(s.n_snps));
  uint64_t off;
  if (__builtin_mul_overflow(snp_index, s.bytes_per_snp, &off) || off >= kU64Max - 3)
    fail(ErrKind::Index, "BED row offset overflow");
  const uint64_t start = 3 + off;
  uint64_t end;
  if (__builtin_add_overflow(start, s.bytes_per_snp, &end)) fail(ErrKind::Index, "BED row end overflow");
  if (end > s.map_len())
    fail(ErrKind::Index, "BED row exceeds mmap length: end=" + num(end) + ", mmap_len=" + num(s.map_len()));
  return {start, end, 1};
}

BedMappedRows bed_rows_in_map(const BedMmapState& s, uint64_t start_row, uint64_t max_rows) {
  const BedByteRange r = bed_slice_in_map(s, start_row, max_rows);
  // An empty result still has a well-defined pointer: just past the header, or null when there is
  // no mapping.
  if (r.rows == 0) return {{s.base() ? s.base() + 3 : nullptr, 0}, 0};
  return {{s.base() + r.start, static_cast<size_t>(r.end - r.start)}, r.rows};
}

// ---------------------------------------------------------------- kernels

uint64_t bed_bytes_checksum(std::span<const uint8_t> bytes) {
  uint64_t sum = 0;
  const size_t n = bytes.size();
  const uint8_t* p = bytes.data();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // Byte-swapping on big-endian hosts makes the checksum the same on every host.
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    sum += w;
  }
  if (i < n) {
    uint64_t w = 0;
    for (size_t k = 0; i + k < n; ++k) w |= static_cast<uint64_t>(p[i + k]) << (8 * k);
    sum += w;
  }
  return sum;
}

BedCodeCounts bed_rows_code_totals(std::span<const uint8_t> rows, uint64_t bps, uint64_t n, bool parallel) {
  // With bps 0 the row count is 0, and the check then passes only for an empty span.
  const uint64_t n_rows = bps ? rows.size() / bps : 0;
  KP_CHECK(n_rows * bps == rows.size(), "row span is not a whole number of rows");
  if (!parallel || n_rows < kParallelMinRows) return rows_totals_serial(rows.data(), n_rows, bps, n);
  return chunked_counts(n_rows, kChunkRows, [&](uint64_t first, uint64_t count) {
    return rows_totals_serial(rows.data() + first * bps, count, bps, n);
  });
}

// ---------------------------------------------------------------- reader operations

std::span<const uint8_t> bed_mmap_next_rows(BedMmapState& s, uint64_t max_rows, uint64_t& rows) {
  BedMappedRows r = bed_rows_in_map(s, s.cursor, max_rows);
  // The cursor moves by the rows actually returned. At the end a call returns 0 rows and leaves
  // the cursor at n_snps.
  s.cursor = std::min(sat_add(s.cursor, r.rows), s.n_snps);
  rows = r.rows;
  return r.bytes;
}

void bed_mmap_seek(BedMmapState& s, uint64_t snp_index) {
  // Seeking to n_snps is allowed and leaves the reader at its end.
  if (snp_index > s.n_snps)
    fail(ErrKind::Index, "snp_index out of range: " + num(snp_index) + " > n_snps=" + num(s.n_snps));
  s.cursor = snp_index;
}

BedScanChecksum bed_mmap_scan_checksum(BedMmapState& s, uint64_t max_rows, uint64_t block_rows) {
  BedScanChecksum out;
  out.blocks = scan_blocks(
      s, max_rows, block_rows, [&](std::span<const uint8_t> b, uint64_t) { out.checksum += bed_bytes_checksum(b); },
      out.rows);
  return out;
}

// Each index is bounds-checked by bed_row_in_map. A duplicate index adds its row once per
// appearance, and the order of indices does not change the sum.
uint64_t bed_mmap_random_checksum(const BedMmapState& s, std::span<const uint64_t> idx) {
  uint64_t sum = 0;
  for (uint64_t i : idx) {
    const BedByteRange r = bed_row_in_map(s, i);
    sum += bed_bytes_checksum({s.base() + r.start, static_cast<size_t>(r.end - r.start)});
  }
  return sum;
}

BedScanCounts bed_mmap_scan_qc_counts(BedMmapState& s, uint64_t max_rows, uint64_t block_rows, bool parallel) {
  BedScanCounts out;
  out.blocks = scan_blocks(
      s, max_rows, block_rows,
      [&](std::span<const uint8_t> b, uint64_t) {
        add_counts(out.counts, bed_rows_code_totals(b, s.bytes_per_snp, s.n_samples, parallel));
      },
      out.rows);
  return out;
}

BedCodeCounts bed_mmap_random_qc_counts(const BedMmapState& s, std::span<const uint64_t> idx, bool parallel) {
  // Every index is checked before any counting starts. count_range can then compute offsets
  // directly from 3 + idx[k]*bps.
  for (uint64_t i : idx)
    if (i >= s.n_snps) fail(ErrKind::Index, "snp_index out of range: " + num(i) + " >= n_snps=" + num(s.n_snps));
  const uint64_t bps = s.bytes_per_snp;
  auto count_range = [&](uint64_t first, uint64_t count) {
    BedCodeCounts t;
    for (uint64_t k = first; k < first + count; ++k)
      add_counts(t, count_bed_row_codes({s.base() + 3 + idx[k] * bps, static_cast<size_t>(bps)}, s.n_samples));
    return t;
  };
  if (!parallel || idx.size() < kParallelMinIndices) return count_range(0, idx.size());
  return chunked_counts(idx.size(), kChunkRows, count_range);
}

BedScanKept bed_mmap_scan_filter_counts(BedMmapState& s, float maf, float missing, float het, uint64_t max_rows,
                                        uint64_t block_rows, bool parallel) {
  check_quality_thresholds({.maf = maf, .max_missing = missing, .het = het}, ErrKind::Default);
  // Passed to bed_counts_keep_decision as a flag, separate from the het threshold.
  const bool het_switch = het > 0.0f;
  const uint64_t bps = s.bytes_per_snp, n = s.n_samples;
  auto kept_in = [&](const uint8_t* p, uint64_t rows) {
    uint64_t k = 0;
    for (uint64_t i = 0; i < rows; ++i) {
      const BedCodeCounts c = count_bed_row_codes({p + i * bps, static_cast<size_t>(bps)}, n);
      k += bed_counts_keep_decision(c, n, het_switch, maf, missing, het).keep ? 1 : 0;
    }
    return k;
  };
  BedScanKept out;
  out.blocks = scan_blocks(
      s, max_rows, block_rows,
      [&](std::span<const uint8_t> b, uint64_t rows) {
        if (!parallel || rows < kParallelMinRows) {
          out.kept += kept_in(b.data(), rows);
          return;
        }
        // Reuse the chunked reduction: the kept count travels in n_missing.
        const BedCodeCounts t = chunked_counts(rows, kChunkRows, [&](uint64_t first, uint64_t count) {
          BedCodeCounts c;
          c.n_missing = kept_in(b.data() + first * bps, count);
          return c;
        });
        out.kept += t.n_missing;
      },
      out.rows);
  return out;
}

// ---------------------------------------------------------------- entry bodies

namespace {

// Gives a rows×bps array. An empty span, for instance at the end of the file, leaves nothing to
// copy.
OwnedArray<uint8_t> copy_rows(std::span<const uint8_t> bytes, uint64_t rows, uint64_t bps) {
  OwnedArray<uint8_t> a = OwnedArray<uint8_t>::uninit({static_cast<int64_t>(rows), static_cast<int64_t>(bps)});
  if (!bytes.empty()) std::memcpy(a.data(), bytes.data(), bytes.size());
  return a;
}

}  // namespace

// Opens without handing back the sample IDs or BIM sites.
BedMmapState bed_mmap_open(std::string prefix) { return open_bed_mmap_reader(prefix); }

void bed_mmap_reset(BedMmapState& s) { s.cursor = 0; }

// Advances the cursor like bed_mmap_next_rows, and returns a copy that outlives the mapping.
OwnedArray<uint8_t> bed_mmap_next_rows_packed(BedMmapState& s, uint64_t max_rows) {
  uint64_t rows = 0;
  auto bytes = bed_mmap_next_rows(s, max_rows, rows);
  return copy_rows(bytes, rows, s.bytes_per_snp);
}

// Reads from in.start_snp, independent of the cursor, and does not move it.
OwnedArray<uint8_t> bed_mmap_read_rows_packed(BedMmapState& s, const BedRowsArgs& in) {
  BedMappedRows r = bed_rows_in_map(s, in.start_snp, in.max_rows);
  return copy_rows(r.bytes, r.rows, s.bytes_per_snp);
}

// Copies exactly one row of bytes_per_snp bytes. Bounds errors come from bed_row_in_map as
// ErrKind::Index.
OwnedArray<uint8_t> bed_mmap_get_row_packed(BedMmapState& s, uint64_t snp_index) {
  BedByteRange r = bed_row_in_map(s, snp_index);
  OwnedArray<uint8_t> a = OwnedArray<uint8_t>::uninit({static_cast<int64_t>(s.bytes_per_snp)});
  std::memcpy(a.data(), s.base() + r.start, s.bytes_per_snp);
  return a;
}

// Tuple order is checksum, rows scanned, blocks.
std::tuple<uint64_t, uint64_t, uint64_t> bed_mmap_scan_checksum_body(BedMmapState& s, const BedScanArgs& in) {
  BedScanChecksum r = bed_mmap_scan_checksum(s, in.max_rows, in.block_rows);
  return {r.checksum, r.rows, r.blocks};
}

uint64_t bed_mmap_random_checksum_body(BedMmapState& s, std::vector<uint64_t> snp_indices) {
  return bed_mmap_random_checksum(s, snp_indices);
}

std::tuple<uint64_t, uint64_t, uint64_t, uint64_t, uint64_t> bed_mmap_scan_qc_body(BedMmapState& s,
                                                                                  const BedScanArgs& in) {
  BedScanCounts r = bed_mmap_scan_qc_counts(s, in.max_rows, in.block_rows, in.parallel);
  // Tuple order is missing, het, hom-alt, rows, blocks. Each count is summed over the first
  // n_samples codes of every scanned row.
  return {r.counts.n_missing, r.counts.n_het, r.counts.n_hom_alt, r.rows, r.blocks};
}

std::tuple<uint64_t, uint64_t, uint64_t, uint64_t> bed_mmap_random_qc_body(BedMmapState& s, const BedPickArgs& in) {
  BedCodeCounts c = bed_mmap_random_qc_counts(s, in.snp_indices, in.parallel);
  // The last element is the number of indices given, duplicates included.
  return {c.n_missing, c.n_het, c.n_hom_alt, static_cast<uint64_t>(in.snp_indices.size())};
}

std::tuple<uint64_t, uint64_t, uint64_t> bed_mmap_scan_filter_body(BedMmapState& s, const BedFilterScanArgs& in) {
  BedScanKept r = bed_mmap_scan_filter_counts(s, in.maf_threshold, in.max_missing_rate, in.het_threshold, in.max_rows,
                                              in.block_rows, in.parallel);
  // Tuple order is kept rows, rows scanned, blocks.
  return {r.kept, r.rows, r.blocks};
}

}  // namespace kp::gf
