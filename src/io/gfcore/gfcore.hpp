// Genotype-file core: PLINK filesets opened by memory map, their .bim/.fam
// companions, line readers for plain and gzip text, and the per-row quality
// filter every genotype source applies. Python-free.
//
// Failures are thrown as kp::Error (kind Default) carrying the message text;
// the Python entry that called in picks the exception kind. Violated internal
// invariants (a failed remap while streaming, random access on a windowed
// source) are kp::Panic.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/values.hpp"
#include "io/site.hpp"

namespace kp::gf {

// ---------------------------------------------------------------- text files

// The display text of an OS error number: "<description> (os error N)".
std::string display_to_string(int errnum);

// A line source over a plain file, or over a gzip stream (every concatenated
// member) when the file starts with the gzip magic bytes. Lines end at
// "\n"; a "\r" right before it is dropped with it. Read failures (I/O, a
// corrupt or truncated gzip stream) are thrown as kp::Error with the error's
// display text; they never look like the end of the input.
class LineReader {
 public:
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  LineReader(LineReader&&) noexcept;
  LineReader& operator=(LineReader&&) noexcept;

  // Next line into `line` (without its end); false at the end of the input.
  bool next_line(std::string& line);
  // As next_line, and the line must be valid UTF-8, else kp::Error
  // "stream did not contain valid UTF-8".
  bool next_text_line(std::string& line);
  // As next_text_line, the line as a view into the reader's buffer (or into
  // `spill` when it crosses a refill), valid until the next call.
  bool next_text_line_view(std::string_view& line, std::string& spill);

  struct Impl;

 private:
  friend LineReader open_buffered_text_file(const std::string& path);
  explicit LineReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Opens `path` for line reading; failure: the OS error text alone (no path).
LineReader open_buffered_text_file(const std::string& path);

// Whether the file open on `fd` is read as gzip: its first two bytes are
// 1f 8b (read with pread; the offset does not move), whatever its name. A
// descriptor that cannot be read at an offset (a pipe) is judged by the name
// of `path` instead: gzip when the extension of its final name (the text
// after the last '.', when that is not the name's first character) is "gz" in
// any case. A file shorter than two bytes, or one whose first bytes cannot be
// read, is plain (its reader then meets the error itself).
bool fd_is_gzip(int fd, const std::string& path);

// The next text line of `lines` (read from `path`), counting it in `line_no`
// (the number of the last line read, from 1); false at the end of the input.
// A read failure is thrown as "{path}:{line}: {text}" naming the line that
// could not be read.
bool next_numbered_text_line(LineReader& lines, const std::string& path, std::string& line, uint64_t& line_no);
// The same with next_text_line_view.
bool next_numbered_text_line(LineReader& lines, const std::string& path, std::string_view& line, std::string& spill,
                             uint64_t& line_no);

// Non-blank lines of "{prefix}.fam". Failures: the error text alone;
// "FAM contains zero samples" when there is none.
uint64_t count_fam_samples(const std::string& prefix);

// The code point that starts at p[i] (of n bytes) into cp, and its width in
// bytes; 0 when p[i] does not lead a sequence that fits in the n bytes.
// Continuation bytes are taken as they are: this is for splitting text, not
// for checking it.
inline size_t lead_code_point(const unsigned char* p, size_t n, size_t i, char32_t& cp) {
  const unsigned char c = p[i];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0 && i + 1 < n) {
    cp = (char32_t(c & 0x1F) << 6) | (p[i + 1] & 0x3F);
    return 2;
  }
  if ((c & 0xF0) == 0xE0 && i + 2 < n) {
    cp = (char32_t(c & 0x0F) << 12) | (char32_t(p[i + 1] & 0x3F) << 6) | (p[i + 2] & 0x3F);
    return 3;
  }
  if ((c & 0xF8) == 0xF0 && i + 3 < n) {
    cp = (char32_t(c & 0x07) << 18) | (char32_t(p[i + 1] & 0x3F) << 12) | (char32_t(p[i + 2] & 0x3F) << 6) |
         (p[i + 3] & 0x3F);
    return 4;
  }
  return 0;
}

// Whether the code point at p[i] (of n bytes) separates white-space-split
// fields, and its width in bytes: Unicode white space; a byte that does not
// lead a valid sequence counts alone, as the code point of its value.
bool field_space_at(const unsigned char* p, size_t n, size_t i, size_t& width);

// Splits valid UTF-8 text on runs of (Unicode) white space, dropping leading
// and trailing white space. Views point into `line`.
void split_whitespace(std::string_view line, std::vector<std::string_view>& fields);

// ---------------------------------------------------------------- .bim / .fam

// Site records of a .bim file (the full path), in file order. Failures:
// the OS error text (open), "{path}:{line}: {text}" (read or UTF-8 error),
// "Malformed BIM line at {path}:{line}: {line text}" (fewer than six fields),
// "Invalid BIM position at {path}:{line}: {field}" (field 4 not a signed
// 32-bit decimal integer). The first failing line is reported. A plain
// regular file is mapped and parsed in chunks of whole lines on the calling
// task arena (the call's pool); the records and messages do not depend on it.
std::vector<SiteRecord> read_bim_sites(const std::string& path);

// Appends the .bim line of `site` with the given alleles to `out`:
// "{chrom}\t{chrom}_{pos}\t0\t{pos}\t{allele1}\t{allele2}\n".
void append_bim_line(std::string& out, const SiteRecord& site, const std::string& allele1,
                     const std::string& allele2);

// Individual IDs (second field) of "{prefix}.fam", in file order, duplicates
// allowed. Failures: the OS error text alone; "Malformed FAM line: {line}".
std::vector<std::string> read_fam_sample_ids(const std::string& prefix);

// Writes a .fam: "{id}\t{id}\t0\t0\t0\t{phenotype}\n" per sample (sex 0,
// unknown: a sex of 1 would make chrX heterozygous calls haploid errors), the
// phenotype as the shortest plain decimal (-9 without phenotypes). The caller
// checks that `phenotype` has one value per sample. Failures: an ID that
// check_sample_id refuses as a .fam field (kind Value, before the file is
// opened); OS error text.
void write_fam_file(const std::string& path, const std::vector<std::string>& sample_ids,
                    std::optional<std::span<const double>> phenotype = std::nullopt);
// The same lines written to the open file `fd` (left open), for a .fam
// that is one file of an output group.
void write_fam_lines(int fd, const std::vector<std::string>& sample_ids,
                     std::optional<std::span<const double>> phenotype = std::nullopt);

// Where a sample ID is written: a column of a tab-separated header (VCF,
// HapMap) or a field of a .fam line, which readers split on white space.
enum class SampleIdField { TabColumn, FamField };
// Refuses (kind Value, naming the ID) a sample ID that would not read back
// as one field: one holding a tab, newline or carriage return in a tab
// column; one holding white space (as split_whitespace splits), or empty, in
// a .fam field. Writers call it on every ID before they create a file.
void check_sample_id(std::string_view id, SampleIdField field);
void check_sample_ids(const std::vector<std::string>& ids, SampleIdField field);

// ---------------------------------------------------------------- memory maps

// A read-only shared mapping of part of a file; unmapped on destruction.
class ReadOnlyMap {
 public:
  ReadOnlyMap() = default;
  ~ReadOnlyMap();
  ReadOnlyMap(ReadOnlyMap&& o) noexcept;
  ReadOnlyMap& operator=(ReadOnlyMap&& o) noexcept;
  ReadOnlyMap(const ReadOnlyMap&) = delete;
  ReadOnlyMap& operator=(const ReadOnlyMap&) = delete;

  // Maps `len` bytes at `offset` (a page multiple) of the open file `fd`.
  // len 0 gives an empty map without a system call. Failure: kp::Error with
  // the OS error text.
  static ReadOnlyMap map(int fd, uint64_t offset, uint64_t len);

  const uint8_t* data() const { return data_; }
  uint64_t size() const { return len_; }
  std::span<const uint8_t> bytes() const { return {data_, static_cast<size_t>(len_)}; }

  // Gives back the resident pages wholly inside [offset, offset + len) once
  // the caller has finished reading them: the process's memory shrinks, and
  // a later read of the range fetches the pages from the file again.
  void release(uint64_t offset, uint64_t len) const;

 private:
  const uint8_t* data_ = nullptr;
  uint64_t len_ = 0;
};

// An open file descriptor, closed on destruction.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle();
  FileHandle(FileHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileHandle& operator=(FileHandle&& o) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int close();  // 0, or the errno of a failed close

 private:
  int fd_ = -1;
};

// The system page size (4096 when the system reports less than 1).
uint64_t system_page_size();

// ---------------------------------------------------------------- parsed .bim

// The site records of a .bim kept as the file's text: per line the slices of
// chrom, position text and alleles and the parsed position. A plain regular
// file stays mapped and is parsed in chunks of whole lines (cut by size) on
// the calling task arena, so the call's pool; gzip and other inputs are read
// line by line. The records and the first failure do not depend on either.
class BimTable {
 public:
  BimTable() = default;
  BimTable(BimTable&&) noexcept = default;
  BimTable& operator=(BimTable&&) noexcept = default;

  size_t size() const { return n_; }
  std::string_view chrom(size_t i) const { return field(i, entries_[i].chrom_at, entries_[i].chrom_len); }
  int32_t pos(size_t i) const { return entries_[i].pos; }
  std::string_view ref_allele(size_t i) const { return field(i, entries_[i].ref_at, entries_[i].ref_len); }
  std::string_view alt_allele(size_t i) const { return field(i, entries_[i].alt_at, entries_[i].alt_len); }
  SiteRecord record(size_t i) const;

  // One line's slices: offsets from the line start.
  struct Entry {
    uint64_t line_at;
    int32_t pos;
    uint32_t chrom_at, chrom_len, ref_at, ref_len, alt_at, alt_len;
  };

 private:
  friend BimTable read_bim_table(const std::string& path);
  std::string_view field(size_t i, uint32_t at, uint32_t len) const {
    return {text_ + entries_[i].line_at + at, len};
  }
  ReadOnlyMap map_;
  std::string owned_;  // the text when it was read line by line
  const char* text_ = nullptr;
  std::unique_ptr<Entry[]> entries_;
  size_t n_ = 0;
};

// The parsed .bim at `path` (the full path), with read_bim_sites' failures.
BimTable read_bim_table(const std::string& path);

// Appends the .bim line "{chrom}\t{chrom}_{pos}\t0\t{pos}\t{allele1}\t{allele2}\n".
void append_bim_line(std::string& out, std::string_view chrom, int32_t pos, std::string_view allele1,
                     std::string_view allele2);

// ---------------------------------------------------------------- PLINK .bed

// The three header bytes of a SNP-major .bed file.
inline constexpr uint8_t kBedMagic[3] = {0x6C, 0x1B, 0x01};

// How a .bed opener words its failures; each text is used as written.
struct BedOpenWording {
  std::string os_prefix;   // before the OS error text of open, fstat and the header read
  std::string map_prefix;  // before the mapping's error text (map_whole only)
  std::string too_small;   // the file holds fewer than 3 bytes
  std::string bad_magic;   // its first 3 bytes are not kBedMagic
};
// An open .bed file, its length and (map_whole) its whole read-only mapping.
struct OpenedBed {
  FileHandle file;
  uint64_t file_len = 0;
  ReadOnlyMap map;
};
// Opens `path` (retrying on EINTR) and checks its length and magic bytes.
// Without map_whole the header is read with pread; with it the whole file is
// mapped first and the header read from the mapping. Failures, first wins:
// open, fstat, (the mapping,) too_small, the header read (os_prefix + the OS
// text, or os_prefix + "failed to fill whole buffer" for a short read),
// bad_magic.
OpenedBed open_bed_file(const std::string& path, const BedOpenWording& wording, bool map_whole);

// The quality thresholds of the row filters, each checked when given, in
// this order: "maf_threshold must be within [0, 0.5]", "max_missing_rate must
// be within [0, 1.0]", "het_threshold must be within [0, 0.5]". NaN is out of
// range. The failure has kind `kind`.
struct ThresholdLimits {
  std::optional<float> maf = std::nullopt;
  std::optional<float> max_missing = std::nullopt;
  std::optional<float> het = std::nullopt;
};
void check_quality_thresholds(const ThresholdLimits& thresholds, ErrKind kind = ErrKind::Value);

// Row filter settings a reader stores for the rows it hands out filtered;
// the row operations below never apply them.
struct BedFilterSettings {
  bool fill_missing = false;
  bool het_filter = false;
  float maf_threshold = 0.0f;
  float max_missing_rate = 1.0f;
  float het_threshold = 0.02f;
};

// An opened PLINK fileset. Row r lies at file offset 3 + r * bytes_per_snp,
// at offset 3 + r * bytes_per_snp - map_offset of `map` while
// window_start <= r < window_start + window_len.
struct BedSource {
  bool windowed = false;
  uint64_t window_snps = 0;               // windowed sources only
  std::string prefix;                     // as the caller passed it
  std::vector<std::string> sample_ids;    // empty for the count-only openers
  std::vector<SiteRecord> sites;          // empty for the count-only openers
  ReadOnlyMap map;
  uint64_t map_offset = 0;
  uint64_t window_start = 0;
  uint64_t window_len = 0;
  uint64_t file_len = 0;
  uint64_t n_samples = 0;
  uint64_t n_snps = 0;
  uint64_t bytes_per_snp = 0;
  uint64_t cursor = 0;                    // next row of the sequential operations
  FileHandle bed_file;                    // kept open by windowed sources only
  BedFilterSettings settings;

  // The bytes of `row` when the mapping covers them whole, else empty.
  std::span<const uint8_t> mapped_row(uint64_t row) const;
};

struct BedPayload {
  uint64_t file_len = 0;
  uint64_t bytes_per_snp = 0;
  FileHandle file;
  uint64_t n_snps = 0;
};

// Opens "{prefix}.bed" and checks its header and size against n_samples.
// Failures, first wins: "BED sample count is zero", "invalid BED
// bytes_per_snp (zero)", OS error text (open, length, header read),
// "BED too small", "Only SNP-major BED supported",
// "BED payload size mismatch: data_len={} not divisible by bytes_per_snp={}".
BedPayload check_bed_payload(const std::string& prefix, uint64_t n_samples);

struct BedWindow {
  ReadOnlyMap map;
  uint64_t map_offset = 0;
  uint64_t rows = 0;
};
// Maps rows [start_row, start_row + window_rows) (clipped to the file) at a
// page-aligned offset. Failures: "BED too small", "window start SNP out of
// range", OS error text.
BedWindow map_bed_window(int fd, uint64_t file_len, uint64_t start_row, uint64_t window_rows,
                         uint64_t bytes_per_snp);

// Moves a windowed source's window to start at `row`. Failures (source
// unchanged): "window_snps not set", "bed_file not set", map_bed_window's.
void remap_bed_window(BedSource& source, uint64_t row);

// Whole file mapped, with sample IDs and site records. Failures: the .fam and
// .bim readers', check_bed_payload's, "BED/BIM SNP count mismatch: bed={}, bim={}",
// OS error text of the mapping.
BedSource open_bed_source(const std::string& prefix, const BedFilterSettings& settings = {});
// A moving window of max(1, mmap_window_mb MiB / bytes_per_snp) rows; read
// sequentially only. "mmap_window_mb must be > 0" for 0, before any read.
BedSource open_bed_source_windowed(const std::string& prefix, uint64_t mmap_window_mb,
                                   const BedFilterSettings& settings = {});
// Sample count only (non-blank .fam lines; the .bim is not read, so n_snps
// comes from the .bed size alone). Whole file, or a window when
// mmap_window_mb is given ("mmap_window_mb must be > 0" for 0).
BedSource open_bed_for_ld_whole(const std::string& prefix);
BedSource open_bed_for_ld(const std::string& prefix, std::optional<uint64_t> mmap_window_mb);

// Called count (codes other than 01) and dosage sum of a decoded row.
struct BedRowStats {
  uint64_t called = 0;
  double dosage_sum = 0.0;
};
// Writes the raw dosages (00 -> 0, 01 -> -9, 10 -> 1, 11 -> 2) of the first
// n samples of `row` into out[0..n) and returns their stats. Needs ceil(n/4)
// row bytes and n output values (internal error otherwise); padding codes
// are ignored.
BedRowStats decode_bed_row_with_stats(uint64_t n, std::span<const uint8_t> row, std::span<float> out);

// One decoded row with a copy of its site record.
struct BedRowF32 {
  std::vector<float> values;
  SiteRecord site;
};

// Sequential reads: take the row at the cursor (the cursor moves on even
// when nothing is returned for the row), remapping a windowed source (a
// failed remap is an internal error "failed to remap BED window: {}").
// Nothing at the end, for a row outside the mapping, or (subset form) for an
// index >= n_samples. Need a source opened with its site records.
std::optional<BedRowF32> next_bed_row_f32(BedSource& source);
std::optional<BedRowF32> next_bed_row_subset_f32(BedSource& source, std::span<const uint64_t> indices);
// Random access on whole-file sources (internal error "windowed mmap does not
// support random SNP access" on a windowed one); the cursor is unchanged.
// Safe from many threads on one shared source.
std::optional<BedRowF32> bed_row_f32_at(const BedSource& source, uint64_t row);
std::optional<BedRowF32> bed_row_subset_f32_at(const BedSource& source, uint64_t row,
                                                std::span<const uint64_t> indices);

// Decoding straight into a caller's buffer: the full row (n_samples values)
// or a subset (one value per index, in list order; exactly 0..n-1 takes the
// full-row path). False for an index >= n_samples; out must be long enough.
bool decode_bed_row_into(const BedSource& source, std::span<const uint8_t> row, std::span<float> out);
bool decode_bed_subset_into(const BedSource& source, std::span<const uint8_t> row, std::span<const uint64_t> indices,
                            std::span<float> out);

// Per-row counts without decoding, taking the next row as above.
struct BedRowCounts {
  uint64_t row = 0;
  double dosage_sum = 0.0;
  uint64_t called = 0;
};
std::optional<BedRowCounts> next_bed_row_counts(BedSource& source);

// Result of bed_rows_f32_block: whether a row was written, its 2q(1-q)
// variance, rows taken from the cursor (kept or not, saturating), and
// whether the source ran out.
struct BedBlockRow {
  bool got = false;
  double variance = 0.0;
  uint64_t advanced = 0;
  bool at_end = false;
};
// Writes the next row that passes the missing-rate and MAF filters into
// `out` (out.size() must be >= n_samples, else (false, 0, 0, true) at once),
// centred (method 1) or standardised (method 2, scale 0 when the variance is
// not above min_variance), oriented to the minor allele, missing calls 0.
// Checks the two thresholds first (check_quality_thresholds, kind Value).
BedBlockRow bed_rows_f32_block(BedSource& source, std::span<float> out, int method, float maf_threshold,
                               float max_missing_rate, double min_variance);

// The per-row body of parallel block decoding on a whole-file source: decodes
// `row` into `out` and, when it passes the filters (missing rate over n),
// centres/standardises it as bed_rows_f32_block does, sets `keep` and (method
// 1) `variance`. A row that fails leaves both untouched. Does nothing for a
// windowed source, row >= n_snps, a short `out` or unmapped bytes. Thread-safe
// over one shared source. Returns the row's stats. Checks the two thresholds
// first (check_quality_thresholds, kind Value).
BedRowStats standardize_bed_row_at(const BedSource& source, uint64_t row, std::span<float> out, int method,
                                   float maf_threshold, float max_missing_rate, double min_variance, uint64_t n,
                                   bool& keep, double& variance);

// ---------------------------------------------------------------- row filter

// The shared quality filter of decoded rows (negative or NaN = missing).
// Drops (false) an empty row, a row whose missing rate exceeds
// max_missing_rate, a row without calls unless maf_threshold <= 0, a row
// outside the heterozygosity band [h, 1-h] (het_filter), and a row whose
// minor-allele frequency is below maf_threshold. Orients the row to count
// the minor allele (x -> 2 - x, alleles exchanged) when p > 0.5, and with
// fill_missing sets the missing calls of a kept row to the row mean (all 0
// for a kept row without calls). No allocation, no state.
// The filter's decision from a row's counts: n values, obs called, het of
// them within 1e-6 of 1 (counted only with het_filter), sum of the called
// values. keep as qc_filter_decoded_row; flip: the row is oriented to its
// other allele (p > 0.5), which happens before the frequency check, so a row
// that check drops may carry flip too.
struct RowFilterDecision {
  bool keep = false;
  bool flip = false;
};
RowFilterDecision qc_filter_row_counts(uint64_t n, uint64_t obs, uint64_t het, double sum, bool het_filter,
                                       float maf_threshold, float max_missing_rate, float het_threshold);
bool qc_filter_decoded_row(std::span<float> row, std::string& ref_allele, std::string& alt_allele, bool fill_missing,
                           bool het_filter, float maf_threshold, float max_missing_rate, float het_threshold);

}  // namespace kp::gf
