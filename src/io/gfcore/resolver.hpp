// Matrix-shaped genotype inputs: a delimited numeric text matrix (through its
// float32 NPY cache), a float32 NPY file or a rule-input file ("KPBIN001"),
// resolved with their sample IDs and one site record per row; the site
// sidecars; rows read by index out of the mapped data. Python-free; failures
// are kp::Error with the message to report.
//
// Derived files (the NPY cache "~{name}.npy" and the cached site list
// "~{name}.bim") are written under a unique temporary name in the same folder
// and renamed over the old file once complete; an existing file is never
// truncated in place, and an identical cached site list is left untouched.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/gfcore/gfcore.hpp"
#include "io/gfcore/vcf.hpp"
#include "io/site.hpp"

namespace kp::gf {

// ---------------------------------------------------------------- text matrices

// A matrix delimiter: nothing = automatic (white space, ',' and ';').
using MatrixDelimiter = std::optional<char32_t>;

// The user's delimiter text: trimmed; empty = automatic; "\t" (backslash, t)
// = TAB; one character; else `delimiter must be a single character or "\\t",
// got: {}`.
MatrixDelimiter parse_matrix_delimiter(const std::optional<std::string>& text);

// Tokens of a trimmed line, empty pieces dropped: separators are Unicode white
// space plus ',' and ';' (automatic), white space alone (an ASCII white-space
// delimiter other than vertical tab), or the delimiter and white space.
void split_matrix_line(std::string_view line, MatrixDelimiter delimiter, std::vector<std::string_view>& tokens);

// Converts a text matrix of n_cols tokens per line into a float32 NPY file at
// npy_path, reusing a readable NPY file that is not older than the text.
// Missing tokens ("-", ".", "NA", "NAN", "NULL", any case) become -9.
// Returns (rows, cols). Failures: OS error text, "{}:{}: {}" (read),
// "column count mismatch at {}:{}: expected {}, got {}", "invalid float at
// {}:{} -> invalid float token: {}", "no numeric matrix rows found in {}".
std::pair<uint64_t, uint64_t> txt_matrix_to_npy_cache(const std::string& txt_path, const std::string& npy_path,
                                                      MatrixDelimiter delimiter, uint64_t n_cols);

// ---------------------------------------------------------------- site sidecars

// Site records of a sidecar, by its first 8 bytes: "KPBSIT02" (dictionary
// form), "KPBSITE1" (k-mers), anything else a text site file (one without
// site lines gives no records).
std::vector<SiteRecord> read_bsite(const std::string& path);
// n bases of 4-bit codes (low nibble first): 0 A, 1 T, 2 C, 3 G, others N.
std::string decode_nibble_alleles(std::span<const uint8_t> bytes, uint64_t n);

// "{chrom}\t{chrom}_{pos}\t0\t{pos}\t{ref}\t{alt}\n" per record, unless the
// file already holds exactly these bytes. Failures: OS error text.
void write_cached_bim(const std::string& path, const std::vector<SiteRecord>& sites);

// ---------------------------------------------------------------- resolver

struct BinHeader {
  uint64_t rows = 0;
  uint64_t samples = 0;
  uint64_t data_offset = 32;
};
// "BIN file too small", "invalid BIN magic", "BIN n_samples is zero",
// "BIN data size overflow", "BIN file size overflow", "BIN payload truncated".
BinHeader check_bin_file(std::span<const uint8_t> bytes);

struct ResolvedInputPaths {
  std::string base;
  std::string npy_path;
  std::string ids_path;
  // Every ID sidecar name searched, in order, when none of them exists
  // (ids_path is then the fallback name); empty when one was found.
  std::vector<std::string> ids_tried;
  std::string cache_bim_path;
  std::optional<std::string> txt_path;
  std::optional<std::string> bin_path;
  std::optional<std::string> site_path;
  std::optional<std::string> bim_path;
};

struct GenotypeInput {
  std::string prefix;     // base stem
  std::string data_path;  // the mapped file
  std::vector<std::string> sample_ids;
  std::vector<SiteRecord> sites;  // one per row
  ReadOnlyMap map;                // the whole data file
  uint64_t data_offset = 0;
  uint64_t n_samples = 0;
  uint64_t n_rows = 0;
  uint64_t row_bytes = 0;
  uint64_t cursor = 0;
  bool is_bin = false;
  // Every file the resolution read or may read again: the data file, the
  // text matrix behind a cache, the ID and site sidecars, the .bim and the
  // cached site list. Writers check their outputs against these.
  std::vector<std::string> files;
};

// Resolves a path or prefix of a text matrix, NPY file or rule-input file
// (PLINK, VCF and HapMap inputs are the caller's business).
GenotypeInput resolve_genotype_input(const std::string& path, const std::optional<std::string>& delimiter);
// Site records for `expected_rows` rows: site sidecar, else BIM sidecar, else
// cached BIM, else placeholders ("N", i + 1, "N", "N"); written to the cached
// BIM except when read from it.
std::vector<SiteRecord> read_site_sidecar(const ResolvedInputPaths& paths, uint64_t expected_rows);

// Path helpers (byte strings; the final name is the text after the last '/').
std::string path_stem(const std::string& path);
std::string cache_stem(const std::string& path);

// Row `row` of a resolved input into `out` (values and a copy of its site);
// false when the row cannot be read (index past the end, bytes outside the
// map, a row length that does not hold one value per column).
bool parse_txt_matrix_chunk(const GenotypeInput& input, uint64_t row, RowRecord& out);

// ---------------------------------------------------------------- shared file helpers

// Writes `bytes` (or, with copy_from, also the whole of that open file after
// them) to a unique temporary file beside `path` and renames it over `path`;
// fsync before the rename. The temporary file is removed on failure.
void write_file_atomically(const std::string& path, std::string_view bytes, int copy_from_fd = -1);

}  // namespace kp::gf
