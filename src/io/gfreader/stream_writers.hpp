// Writers of genotype chunks that Python supplies (PLINK, VCF, HapMap) and of
// association rows (the scans' table format), plus the row kernels that
// conversion shares with them. Python-free; the entries hold the interpreter
// lock for every call.
//
// Genotype chunks are int8 dosages of the second allele (alt_allele), one row
// per site, read in place with any strides: 0, 1, 2, and anything else
// (-9 and every other value) missing. Failures are kp::Error: ValueError
// (kind Value) for argument values, RuntimeError "writer is closed" (kind
// Runtime), OSError (kind OS) for file failures.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/values.hpp"
#include "io/gfreader/plink_writer.hpp"
#include "io/gfreader/text_sink.hpp"
#include "io/site.hpp"

namespace kp::gf {

// ---------------------------------------------------------------- row kernels

// Packs n dosages (g[k * stride]) into a .bed row of ceil(n/4) bytes at out:
// sample k in bits 2(k mod 4), 2(k mod 4)+1 of byte k div 4; 0 -> 00,
// 1 -> 10, 2 -> 11, anything else 01; the unused pairs of the last byte 01.
void pack_bed_row_i8(const int8_t* g, int64_t stride, uint64_t n, uint8_t* out);

// Appends "\t" and the unphased GT call of each of n dosages: "0/0", "0/1",
// "1/1", "./." for anything else.
void append_vcf_calls(std::string& out, const int8_t* g, int64_t stride, uint64_t n);

// Appends "{chrom}\t{pos}\t{chrom}_{pos}\t{ref}\t{alt}\t.\tPASS\t.\tGT" (no
// calls, no line end).
void append_vcf_site(std::string& out, std::string_view chrom, int32_t pos, std::string_view ref,
                     std::string_view alt);

// The VCF header lines up to and including the "#CHROM" line; `source`
// (when not empty) becomes a "##source={source}" line after the first one.
std::string vcf_header_text(const std::vector<std::string>& sample_ids, std::string_view source);

// ---------------------------------------------------------------- writers

// A PLINK fileset written chunk by chunk. The .fam is written whole at
// construction (write_fam_file: sex 0, the phenotypes or -9); .bed rows and
// .bim lines go through 8 MiB and 4 MiB buffers. There is no closed state:
// close() is flush(), and the files are closed with the object. An ID that
// would not read back as one .fam field is refused (check_sample_ids, kind
// Value) before any file is created.
class PlinkStreamWriter {
 public:
  PlinkStreamWriter(const std::string& prefix, const std::vector<std::string>& sample_ids,
                    const std::optional<std::vector<double>>& phenotype);
  PlinkStreamWriter(PlinkStreamWriter&&) noexcept = default;
  ~PlinkStreamWriter();  // pushes what the buffers hold; failures are dropped
  void write_chunk(ArrayRef<int8_t, 2> geno, const std::vector<SiteRecord>& sites);
  void flush();
  uint64_t n_samples() const { return n_samples_; }
  uint64_t written_snps() const { return written_snps_; }

 private:
  struct Files {
    BufferedFile bed;
    BufferedFile bim;
  };
  std::unique_ptr<Files> files_;
  uint64_t n_samples_ = 0;
  uint64_t written_snps_ = 0;
  std::vector<uint8_t> row_;
  std::string text_;
};

// VCF or HapMap text, gzip-compressed (one member, level 6) when the path
// ends with ".gz" (case-sensitive). The header is written at construction;
// write_chunk appends one line per site. close() ends the file for good
// (the gzip trailer too); afterwards write_chunk and flush raise "writer is
// closed" and close does nothing. An unclosed writer is finished when released.
// An ID holding a tab, newline or carriage return is refused (kind Value)
// before the file is created.
class GenotypeTextWriter {
 public:
  enum class Format { Vcf, Hapmap };
  GenotypeTextWriter(Format format, const std::string& path, const std::vector<std::string>& sample_ids);
  // HapMap chunks are refused whole (ValueError naming the site's chromosome
  // and position) when a site's alleles are not two different single letters
  // A, C, G, T (any case).
  void write_chunk(ArrayRef<int8_t, 2> geno, const std::vector<SiteRecord>& sites);
  void flush();
  void close();
  uint64_t n_samples() const { return n_samples_; }
  uint64_t written_snps() const { return written_snps_; }

 private:
  void check_chunk(ArrayRef<int8_t, 2> geno, const std::vector<SiteRecord>& sites) const;
  // Appends the line of one site (checked alleles for HapMap).
  void format_row(std::string& out, const SiteRecord& site, const int8_t* g, int64_t stride) const;
  Format format_;
  TextSink out_;
  uint64_t n_samples_ = 0;
  uint64_t written_snps_ = 0;
  std::vector<std::string> pieces_;
};

// Association rows of chunks computed in Python, in the scans' table format
// (64 MiB buffer). `genetic_model` (ASCII lower-cased) is "add", "dom",
// "rec" or "het" and turns the two allele columns into genotype-group labels.
// The first non-empty chunk fixes the columns: 3 result columns give the
// table without plrt, 4 or more the table with it; a later chunk of the
// other kind is refused.
class AssocChunkWriter {
 public:
  AssocChunkWriter(const std::string& path, const std::string& genetic_model);
  AssocChunkWriter(AssocChunkWriter&&) noexcept = default;
  ~AssocChunkWriter();  // an open writer pushes its buffer; failures are dropped
  // Rows written by this call (0 for no site, whatever the state).
  uint64_t write_chunk(const std::vector<SiteRecord>& sites, ArrayRef<float, 1> maf, ArrayRef<double, 2> results);
  void flush();
  void close();
  uint64_t rows_written() const { return rows_written_; }

 private:
  enum class Columns { Open, WithoutPlrt, WithPlrt };
  char model_ = 'a';  // 'a' add, 'd' dom, 'r' rec, 'h' het
  std::unique_ptr<BufferedFile> out_;  // null once closed
  Columns columns_ = Columns::Open;
  uint64_t rows_written_ = 0;
  std::string text_;
};

// ---------------------------------------------------------------- site lists

// Site records of a genotype input: a PLINK fileset's .bim (a path ending in
// .bed/.bim/.fam in any case, or a prefix whose three files exist), else
// the records the genotype-input resolver attaches. ValueError
// "path_or_prefix must not be empty" for a blank path.
std::vector<SiteRecord> load_site_info(const std::string& path_or_prefix, const std::optional<std::string>& delimiter);

// Data lines of a VCF (lines not starting with "#" and not blank) and of a
// HapMap file (non-blank, non-"#" lines after the first such line, the
// header). Open failures: the OS error text (RuntimeError); read failures
// (I/O, damaged gzip, invalid UTF-8): kind OS; "No HapMap header found in file".
uint64_t count_vcf_snps(const std::string& path);
uint64_t count_hmp_snps(const std::string& path);

}  // namespace kp::gf
