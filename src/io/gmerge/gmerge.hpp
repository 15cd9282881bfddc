// Whole-file conversion and merging of genotype inputs (VCF, HapMap, PLINK
// filesets) into VCF (plain or one gzip member) or PLINK output, with run
// statistics. Python-free.
//
// Inputs are read one site at a time as float32 dosages of the ALT allele
// (-9 missing); outputs take one int8 per output sample (0, 1, 2 copies of
// ALT, anything else missing). Read failures are errors, never the end of an
// input: a damaged gzip stream, an I/O error, text that is not UTF-8 and a
// VCF position that is not a signed 32-bit decimal and a VCF line whose
// sample columns differ in number from its header's name the path and line.
// An output that names an input file, and a sample ID that the output
// cannot hold as one field (check_sample_id), are refused before anything
// is opened.
// Failures are kp::Error: kind Value for argument values, Default
// (RuntimeError at the entries) for input, selection, output and pool failures.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/output_file.hpp"
#include "core/values.hpp"
#include "io/gfcore/gfcore.hpp"
#include "io/gfcore/vcf.hpp"
#include "io/gfreader/text_sink.hpp"
#include "io/site.hpp"

namespace kp::gmerge {

// ---------------------------------------------------------------- inputs

// One site of an input: dosages per sample column and the site record
// (chromosome as read, REF, ALT).
struct StreamSite {
  std::vector<float> values;
  SiteRecord site;
};

// An opened input, chosen by its ASCII-lower-cased name: ".vcf" or ".vcf.gz"
// is VCF, ".hmp" or ".hmp.gz" HapMap, anything else a PLINK prefix (used as
// given). A PLINK .bed must hold exactly 3 + sites x ceil(n/4) bytes.
class GenotypeStream {
 public:
  enum class Kind { Vcf, Hapmap, Plink };
  static GenotypeStream open(const std::string& path);
  GenotypeStream(GenotypeStream&&) noexcept;
  GenotypeStream& operator=(GenotypeStream&&) noexcept;
  ~GenotypeStream();

  // The next site into `out`; false at the end of the input. A VCF line
  // whose sample columns differ in number from the header's is an error
  // naming the file and line.
  bool next(StreamSite& out);
  // The same with the dosages as bytes (0, 1, 2; -9 missing): every reader
  // gives whole dosages, so nothing is lost.
  bool next_bytes(SiteRecord& site, std::vector<int8_t>& bytes);

  Kind kind() const { return kind_; }
  const std::vector<std::string>& sample_ids() const;
  // The files the input reads (for the output-over-input check).
  static std::vector<std::string> input_files(const std::string& path);

  // PLINK inputs: .fam lines as written (line end cut), .bim sites, and the
  // packed row of site i (ceil(n/4) bytes of the mapping). Thread-safe reads.
  const std::vector<std::string>& fam_lines() const { return fam_lines_; }
  const std::vector<SiteRecord>& sites() const { return sites_; }
  std::span<const uint8_t> bed_row(uint64_t i) const;
  // Raw dosages of a PLINK row (00 -> 0, 01 -> -9, 10 -> 1, 11 -> 2).
  void decode_bed_row(uint64_t i, std::span<float> out) const;

 private:
  GenotypeStream() = default;
  // The next VCF or HapMap record into record_, its columns checked.
  bool next_text_record();
  Kind kind_ = Kind::Vcf;
  std::optional<gf::TextGenotypeReader> text_;
  gf::RowRecord record_;
  std::vector<std::string> ids_;
  std::vector<std::string> fam_lines_;
  std::vector<SiteRecord> sites_;
  gf::OpenedBed bed_;
  uint64_t bytes_per_site_ = 0;
  uint64_t cursor_ = 0;
};

// ---------------------------------------------------------------- outputs

enum class OutFormat { Vcf, Plink };
// "auto" (or none), "vcf", "plink", "bed", "bfile" in any case; auto picks
// VCF for a path ending (in any case) with ".vcf" or ".vcf.gz". Failure
// (kind Value): "out_fmt must be one of: auto, vcf, plink".
OutFormat merge_out_fmt(const std::string& out, const std::optional<std::string>& out_fmt);
// The files an output writes.
std::vector<std::string> output_files(OutFormat fmt, const std::string& out);

// One site encoded for the output: the VCF line, or the .bim line and the
// packed .bed row.
struct EncodedSite {
  std::string text;
  std::vector<uint8_t> bed;
};

struct PlinkFiles;

// A VCF file ("##source=Kelpra-merge"; gzip when the path ends with
// lower-case ".gz") or a PLINK fileset (.fam written whole at opening),
// written under temporary names beside the targets: finish() renames the
// file or the whole fileset over them; an output destroyed unfinished
// removes its temporaries and leaves earlier files as they were.
class GenotypeOutput {
 public:
  GenotypeOutput();
  ~GenotypeOutput();
  GenotypeOutput(GenotypeOutput&&) noexcept;
  GenotypeOutput& operator=(GenotypeOutput&&) noexcept;
  // `fam_lines`: the .fam lines without line ends, one per sample.
  static GenotypeOutput plink(const std::string& prefix, const std::vector<std::string>& fam_lines);
  static GenotypeOutput vcf(const std::string& path, const std::vector<std::string>& names);

  // Encodes one site; `g` must hold one value per output sample (the
  // inputs' rows always do), else "Internal error: PLINK row length
  // mismatch" / "Internal error: VCF row length mismatch". Thread-safe
  // (reads the output's settings only).
  void encode(EncodedSite& out, const std::string& chrom, int32_t pos, const std::string& ref,
              const std::string& alt, std::span<const int8_t> g) const;
  // The same from a packed .bed row of exactly n_samples() samples (codes
  // 00, 10, 11 = 0, 1, 2 copies of the .bim column-6 allele, 01 missing;
  // padding ignored), with 00 and 11 exchanged when `flip`: the bytes the
  // row's dosages would give. Thread-safe.
  void encode_packed(EncodedSite& out, const std::string& chrom, int32_t pos, const std::string& ref,
                     const std::string& alt, std::span<const uint8_t> row, bool flip) const;
  void write(const EncodedSite& site);
  // write() of each site in order (VCF text goes to the file without a copy).
  void write_many(std::span<const EncodedSite* const> sites);
  // Completes every file (gzip: final block and trailer) and renames them
  // over their targets.
  void finish();
  uint64_t n_samples() const { return n_; }

 private:
  OutFormat fmt_ = OutFormat::Vcf;
  uint64_t n_ = 0;
  std::unique_ptr<OutputGroup> vcf_file_;  // declared before vcf_: outlives it
  gf::TextSink vcf_;
  std::unique_ptr<PlinkFiles> plink_;
};

// ---------------------------------------------------------------- runs

struct ConvertStats {
  std::string input;
  std::string out_fmt;
  std::string out;
  uint64_t n_samples = 0;
  uint64_t n_sites_seen = 0;
  uint64_t n_sites_written = 0;
  uint64_t n_sites_dropped_multiallelic = 0;
  uint64_t n_sites_dropped_non_snp = 0;
};

struct MergeStats {
  uint64_t n_inputs = 0;
  std::string out_fmt;
  std::string out;
  std::vector<uint64_t> sample_counts;
  uint64_t n_samples_total = 0;
  uint64_t n_sites_written = 0;
  uint64_t n_sites_union_seen = 0;
  uint64_t n_sites_dropped_multiallelic = 0;
  uint64_t n_sites_dropped_non_snp = 0;
  uint64_t n_sites_dropped_maf = 0;
  uint64_t n_sites_dropped_geno = 0;
  std::vector<uint64_t> per_input_present_sites;
  std::vector<uint64_t> per_input_unaligned_sites;
  std::vector<uint64_t> per_input_absent_sites;
};

// A merge run's statistics and the number of union sites skipped because
// their chromosome text and position had been written already.
struct MergeOutcome {
  MergeStats stats;
  uint64_t skipped_written_sites = 0;
};

struct ConvertArgs {
  std::string input;
  std::string out;
  std::optional<std::string> out_fmt;
  Callable progress_callback;
  uint64_t progress_every{10000};
  uint64_t threads{0};
  bool snps_only{true};
  double maf{0.0};
  double geno{1.0};
  bool impute{false};
  std::string model{"add"};
  double het{0.02};
  std::optional<std::vector<std::string>> sample_ids;
  std::optional<std::vector<uint64_t>> sample_indices;
};

struct MergeArgs {
  std::vector<std::string> inputs;
  std::string out;
  std::optional<std::string> out_fmt;
  bool sample_prefix{false};
  double maf{0.0};
  double geno{1.0};
};

// One input to VCF or PLINK: chosen samples, biallelic (SNP) sites that pass
// the shared row filter, ALT the minor allele, progress every
// `progress_every` sites. A PLINK input with threads >= 2 prepares blocks of
// sites on a pool of that many workers; the files do not depend on it.
// PLINK-to-PLINK keeps each kept sample's source .fam line; other .fam
// files get "{id}\t{id}\t0\t0\t0\t-9".
ConvertStats convert_genotypes(const ConvertArgs& args);

// Two or more inputs on the union of their sites (walked in chromosome-key
// and position order), alleles aligned to the first usable input by swap and
// strand, ALT the minor allele, missing-rate and frequency filters.
MergeOutcome merge_genotypes(const MergeArgs& args);

// Key order of chromosome texts: numeric names ("chr"/"Chr" prefixes cut)
// first by value, then the others byte by byte.
struct ChromKey {
  int kind = 0;  // 0 numeric, 1 text
  int32_t number = 0;
  std::string text;
  auto operator<=>(const ChromKey&) const = default;
};
ChromKey merge_chrom_key(std::string_view chrom);

}  // namespace kp::gmerge
