// Text genotype files read one record at a time: VCF (alternative-allele
// counts of the GT call) and HapMap (letter calls counted against two chosen
// alleles). Plain files, or gzip (every concatenated member) when the file
// starts with the gzip magic bytes. Python-free; no filtering, no sample
// selection.
//
// Failures are kp::Error with the message to report. Unlike a silent end of
// data, a read error (I/O, a corrupt or truncated gzip stream, a line that is
// not valid UTF-8) and a position that is not a signed 32-bit decimal are
// errors "{path}:{line}: {text}" / "Invalid {VCF|HapMap} position at
// {path}:{line}: {field}".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/gfcore/gfcore.hpp"
#include "io/site.hpp"

namespace kp::gf {

// One decoded genotype row: float32 values (negative = missing) and its site.
struct RowRecord {
  std::vector<float> values;
  SiteRecord site;
};

// An opened VCF or HapMap file, owned by its caller.
struct TextGenotypeReader {
  std::vector<std::string> sample_ids;  // header columns 10+ (VCF) or 12+ (HapMap)
  LineReader lines;
  bool finished = false;
  std::string path;
  uint64_t line_no = 0;  // number of the last line read (from 1)
  std::string_view line;  // the last line read, valid until the next read
  std::string spill;      // holds a line that crosses a buffer refill
  uint64_t columns = 0;   // sample columns of the line of the last record given
  // Next line as valid UTF-8 into `line`; false at the end (sets finished).
  // A read error throws "{path}:{line}: {text}".
  bool read_line();
};

// Opens a VCF and reads through its "#CHROM" line. Failures: the OS error
// text (open), "{path}:{line}: {text}" (read), "#CHROM header too short",
// "No #CHROM header found in VCF".
TextGenotypeReader open_vcf_reader(const std::string& path);
// The next usable data line into `out` (values: one per sample column of the
// line, 0/1/2 copies of the first ALT allele from the first sub-field, -9
// otherwise); false at the end of the input.
bool parse_vcf_chunk(TextGenotypeReader& reader, RowRecord& out);
// Refuses the record just given (by parse_vcf_chunk or parse_hapmap_chunk)
// when its line has another number of sample columns than the header:
// "{path}:{line}: line has {columns} sample columns, the header has {n}".
// Every reader that hands records on calls it for each record.
void check_record_columns(const TextGenotypeReader& reader);

// Opens a HapMap file and reads its header (the first line neither blank nor
// '#'-led). Failures: OS error text, "{path}:{line}: {text}", "No HapMap header
// found", "Malformed HapMap header: expected >=12 columns".
TextGenotypeReader open_hapmap_reader(const std::string& path);
// The next usable data line into `out` (exactly one value per header sample:
// calls beyond the header's count are ignored, missing ones are -9; the
// line's own count is kept in `columns`); false at the end of the input.
bool parse_hapmap_chunk(TextGenotypeReader& reader, RowRecord& out);

// Trailing white space cut, split on TAB; fewer than 12 fields: split on runs
// of white space instead. Views point into `line`.
void split_hapmap_fields(std::string_view line, std::vector<std::string_view>& fields);
// A call as a pair of letters (upper case), or nothing when missing.
std::optional<std::pair<char, char>> decode_hapmap_call(std::string_view call);
// The two alleles (ref, alt) inferred from the calls in column order.
std::pair<char, char> infer_hapmap_alleles(const std::vector<std::string_view>& calls);
// The two alleles of a line from its allele column, else from its calls.
std::pair<char, char> choose_hapmap_alleles(std::string_view allele_field, const std::vector<std::string_view>& calls);

// Text helpers shared by the text readers: trailing white space (ASCII and
// Unicode) cut; strict signed 32-bit position.
std::string_view rtrim_space(std::string_view s);
// Every TAB-separated field of `line` (empty ones kept) into `fields`,
// replacing what it held. Views point into `line`.
void split_tabs(std::string_view line, std::vector<std::string_view>& fields);

}  // namespace kp::gf
