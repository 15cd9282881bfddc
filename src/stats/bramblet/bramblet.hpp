// Folder stats/bramblet: the rule search's input, genotypes reduced to one
// bit per sample.
//   bramblet.hpp   everything the folder offers: the rule-input file
//                  ("KPBIN001") with its header check, stem rule, sidecar
//                  searches and streaming writer (bin_file.cpp); the
//                  conversion of genotype files into it (prepare.cpp, with
//                  the bit kernels of encode.cpp); the cut by sample
//                  (subset.cpp)
// Python (entries in py/stats/bramblet/bramblet_py.cpp):
//   bramblet_subset_bin_samples, bramblet_prepare_input_bin.
//
// The file: a 32-byte little-endian header (the magic "KPBIN001", u64
// n_rows, u64 n_samples, u64 reserved written as 0), then n_rows rows of
// ceil(n_samples / 8) bytes, sample k at bit k % 8 of byte k / 8, the bits
// past n_samples 0. Beside it, named from its stem (the path without one
// trailing ".bin" extension): stem + ".bin.id", one sample ID per line, and
// stem + ".bin.site", one "chrom\tpos\tref\talt\n" line per row.
//
// Python-free. Failures are kp::Error whose text is the message the Python
// function raises; argument values the caller got wrong carry kind Value,
// everything else the default kind (RuntimeError at the entries). Every file
// a call writes goes through one OutputGroup (temporary names, renamed once
// the call has succeeded), so a failed call leaves earlier files as they were.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/output_file.hpp"
#include "io/site.hpp"

namespace kp::gf {
struct GenotypeInput;
struct RowRecord;
}  // namespace kp::gf

namespace kp::bramblet {

// ---------------------------------------------------------------- the file

inline constexpr uint64_t kBinHeaderBytes = 32;

struct BinHeader {
  uint64_t n_rows = 0;
  uint64_t n_samples = 0;
  uint64_t row_bytes = 0;  // ceil(n_samples / 8)
  uint64_t data_offset = kBinHeaderBytes;
};

// The header check of every reader of the file, on the file's bytes (the
// whole file, or at least its first 24 bytes with the file's length).
// Failures, first wins, each "{prefix}: " followed by: "BIN file too small"
// (length < 32), "invalid BIN magic (expected KPBIN001)", "n_samples is
// zero", "BIN payload size overflow" (n_rows * row_bytes wraps), "BIN file
// size overflow" (+ 32 wraps), "BIN payload truncated (have {length}, need at
// least {32 + n_rows * row_bytes})". Bytes 24 to 31 and any bytes after the
// rows are never read.
BinHeader parse_bin_header(std::span<const uint8_t> bytes, uint64_t length, std::string_view prefix);

// The path without its extension when that is exactly "bin" in any letter
// case (x.bin -> x, x.BIN -> x, x.bin.bin -> x.bin); otherwise unchanged
// (x.bins, x.dat, dir/.bin, x).
std::string bin_path_stem(const std::string& path);
// stem + ".bin.id" and stem + ".bin.site".
std::string bin_id_sidecar_path(const std::string& path);
std::string bin_site_sidecar_path(const std::string& path);

// The first that exists (symbolic links followed; a folder counts) of stem +
// ".bin.id", ".id", ".fam".
std::optional<std::string> find_id_sidecar(const std::string& path);
// The first that exists of stem + ".bsite", ".site", ".site.tsv",
// ".site.txt", ".site.csv", ".sites.tsv", ".sites.txt", ".sites.csv",
// ".bin.site", ".bim".
std::optional<std::string> find_site_sidecar(const std::string& path);

// Creates every missing folder above `path` (mode 0777 less the umask).
// Failure: "create parent dir {parent}: {OS text}".
void create_parent_dirs(const std::string& path);

// Writes the ID sidecar of the file at `path` as a member of `group`: each ID
// and "\n", in order. Failures: create_parent_dirs', "create {sidecar}: {OS
// text}", "write {sidecar}: {OS text}".
void write_bin_id_sidecar(OutputGroup& group, const std::string& path, const std::vector<std::string>& ids);

// The streaming writer of a rule-input file and its site sidecar, both
// members of the caller's group (renamed into place when the group commits).
// Rows are appended in file order through large buffers; the header holds
// n_rows = 0 until finish() rewrites it.
class BinWriter {
 public:
  // Creates the file with its provisional header and the site sidecar.
  // Failures: create_parent_dirs', "create {path}: {OS text}", "write BIN
  // magic: {OS text}" (and the other header fields), "create {sidecar}: {OS
  // text}".
  BinWriter(OutputGroup& group, const std::string& path, uint64_t n_samples);
  BinWriter(const BinWriter&) = delete;
  BinWriter& operator=(const BinWriter&) = delete;
  ~BinWriter();

  uint64_t row_bytes() const { return row_bytes_; }
  uint64_t rows_written() const { return rows_; }

  // One row: its bytes (exactly row_bytes, else "encoded row byte mismatch:
  // got {len}, expected {row_bytes}", nothing of the row written) and its
  // site line "{chrom}\t{pos}\t{ref}\t{alt}{suffix}\n". Failures: "write BIN
  // row: {OS text}", "write BIN site row: {OS text}".
  void append(std::span<const uint8_t> bytes, std::string_view chrom, int32_t pos, std::string_view ref,
              std::string_view alt, std::string_view suffix);
  // Flushes both files and rewrites the header with the rows written;
  // returns that count. Failures: "flush BIN site sidecar: {OS text}", "write
  // BIN row: {OS text}", "seek BIN header: {OS text}", "write BIN n_rows: {OS
  // text}" and the other header fields.
  uint64_t finish(uint64_t n_samples);

 private:
  void flush_rows();
  void flush_sites(const char* what);
  int bin_fd_ = -1;
  int site_fd_ = -1;
  uint64_t row_bytes_ = 0;
  uint64_t rows_ = 0;
  std::vector<uint8_t> row_buf_;
  std::string site_buf_;
};

// ---------------------------------------------------------------- encoding

enum class BinMode { Bin, Mbin };

// The per-site settings: the quality filter's thresholds (single precision)
// and the encoding.
struct EncodeSettings {
  BinMode mode = BinMode::Bin;
  bool impute = false;
  float maf = 0.0f;
  float geno = 1.0f;
  float het = 0.05f;
};
inline uint64_t rows_per_site(BinMode m) { return m == BinMode::Bin ? 1 : 3; }
// "|BIN", or "|DOM", "|REC", "|HET" for the rows of mode mbin.
std::string_view row_suffix(BinMode m, uint64_t k);

// One site of float dosages (values that are negative, NaN or infinite are
// missing): the shared quality filter (which may flip the row and swap ref
// and alt in `site`), then the classes (nearest whole dosage, halves away
// from zero: 0, 1, 2) and the rows of the mode, into `out`
// (rows_per_site * ceil(row.size() / 8) bytes, resized). False when the site
// is dropped. Mode bin drops a site without valid values or whose share of
// class-1 values (single precision) exceeds het; its bits are 1 for class 2,
// 0 for class 0 and the majority homozygote (class 2 only when more frequent
// than class 0) for class 1 and missing values.
bool encode_site_bin_rows(std::vector<float>& row, SiteRecord& site, const EncodeSettings& s,
                          std::vector<uint8_t>& out);

// The same for one packed 2-bit PLINK row of n samples (codes 00, 01
// missing, 10, 11; padding codes ignored): the same decisions and bytes as
// the float form of its dosages, from the row's code counts and one pass of
// the bit kernel. `out` holds rows_per_site * ceil(n / 8) bytes; `flip` says
// whether ref and alt are to be swapped.
bool encode_code_row(const uint8_t* codes, uint64_t n, const EncodeSettings& s, uint8_t* out, bool& flip);

// The bit kernel: output bit k of each of `tables.size()` rows is bit
// code(k) of that row's 4-bit table, for the n samples of a packed 2-bit
// row; outputs of ceil(n / 8) bytes at out + i * out_stride, padding bits 0.
void codes_to_bits(const uint8_t* codes, uint64_t n, std::span<const uint8_t> tables, uint8_t* out,
                   uint64_t out_stride);

// ---------------------------------------------------------------- preparation

// Inputs of bramblet_prepare_input_bin.
struct PrepareInputBinArgs {
  std::string input_path;
  std::string out_bin_path;
  std::string input_kind{"auto"};
  std::string mode{"bin"};
  uint64_t threads{0};
  double maf{0.0};
  double geno{1.0};
  bool impute{false};
  double het{0.05};
  std::optional<std::vector<std::string>> sample_ids;
  std::optional<std::vector<uint64_t>> sample_indices;
};

// (rows scanned, sites kept, rows written, n_samples). Checks, opening and
// sample choice come first; the outputs are refused (kind Value) when one of
// them is an input file of the call or two of them name one file, before
// anything is written.
std::tuple<uint64_t, uint64_t, uint64_t, uint64_t> prepare_input_bin(const PrepareInputBinArgs& a);

// Row `row` (below the row count) of a resolved input; a row that cannot be
// read is the failure "cannot read row {row} of {data path}", never the end
// of the input.
void read_resolved_row(const gf::GenotypeInput& in, uint64_t row, gf::RowRecord& out);

// ---------------------------------------------------------------- subset

// Inputs of bramblet_subset_bin_samples.
struct SubsetBinSamplesArgs {
  std::string bin_path;
  std::string out_bin_path;
  std::vector<uint64_t> sample_indices;
};

// Writes out_bin_path with input column sample_indices[j] as column j (same
// rows), the first site sidecar found copied under the output's stem with
// its own suffix, and the ID sidecar cut to the chosen IDs (second column of
// a .fam). Index failures have kind Value; outputs that are input files, or
// that name one file, are refused (kind Value) before anything is written.
void subset_bin_samples(const SubsetBinSamplesArgs& a);

}  // namespace kp::bramblet
