// Chunk readers: filtered float32 genotype chunks with their site records,
// streamed from a PLINK fileset, a VCF, a HapMap file or a matrix input.
// Python-free state; the entries in chunk_reader_py.cpp hold the interpreter
// lock for every call. Failures: kp::Error, kind Value for argument checks,
// Default (RuntimeError) for file, selection and content failures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "io/gfcore/gfcore.hpp"
#include "io/gfcore/resolver.hpp"
#include "io/gfcore/vcf.hpp"
#include "io/gfreader/gfreader.hpp"
#include "io/site.hpp"
#include "core/values.hpp"

namespace kp::gf {

// Quality-filter settings shared by every chunk reader.
struct ChunkFilter {
  float maf_threshold = 0.0f;
  float max_missing_rate = 1.0f;
  float het_threshold = 0.02f;
  bool fill_missing = true;
  bool het_filter = false;  // on for every model but "add"
};
// The quality-filter arguments as given (nothing: the default).
struct ChunkFilterArgs {
  std::optional<float> maf_threshold;
  std::optional<float> max_missing_rate;
  std::optional<bool> fill_missing;
  std::optional<std::string> model;
  std::optional<float> het_threshold;
};
// Checks `model` (ASCII lower-cased, not trimmed) and `het_threshold`
// (ValueError) and fills the settings with their defaults.
ChunkFilter make_chunk_filter(const ChunkFilterArgs& args);

struct GenotypeChunk {
  OwnedArray<float> geno;  // (rows, selected samples), C order
  std::vector<SiteRecord> sites;
};
struct PreparedChunk {
  OwnedArray<float> geno_centered;
  std::vector<SiteRecord> sites;
  OwnedArray<float> maf;
};

// The selection arguments of the readers, as converted from Python.
struct SelectionArgs {
  std::optional<SnpRange> snp_range;
  std::optional<std::vector<uint64_t>> snp_indices;
  std::optional<ChromRange> bim_range;
  std::optional<std::vector<ChromPos>> snp_sites;
  std::optional<std::vector<std::string>> sample_ids;
  std::optional<std::vector<uint64_t>> sample_indices;
  std::optional<std::vector<std::string>> chr_keys;
  std::optional<int32_t> bp_min;
  std::optional<int32_t> bp_max;
  std::optional<std::vector<ChromRange>> ranges;
};

class BedChunkReader {
 public:
  BedChunkReader(const std::string& prefix, const ChunkFilter& filter, const SelectionArgs& sel,
                 std::optional<uint64_t> mmap_window_mb);
  // At most chunk_size kept sites (ValueError "chunk_size must be > 0" for 0);
  // nothing when no site is left.
  std::optional<GenotypeChunk> next_chunk(uint64_t chunk_size);
  // Coded ("add", "dom", "rec", "het"; trimmed, lower-cased) and centred
  // rows with their frequency. Missing calls that were not filled stay out of
  // the row mean and the frequency and come back as 0.
  std::optional<PreparedChunk> next_chunk_prepared(uint64_t chunk_size, const std::optional<std::string>& coding,
                                                   bool snps_only);
  uint64_t n_samples() const { return samples_.indices.size(); }
  uint64_t n_snps() const { return selection_ ? selection_->size() : source_.sites.size(); }
  std::vector<std::string> sample_ids() const { return samples_.ids; }

 private:
  enum class Coding { None, Add, Dom, Rec, Het };
  std::optional<GenotypeChunk> gather(uint64_t chunk_size, Coding coding, bool snps_only,
                                      std::vector<float>* maf_out);
  BedSource source_;
  SampleSelection samples_;
  bool full_order_ = true;
  SiteSelection selection_;
  uint64_t selection_cursor_ = 0;
  ChunkFilter filter_;
};

// VCF and HapMap files.
class TextChunkReader {
 public:
  enum class Format { Vcf, Hapmap };
  TextChunkReader(Format format, const std::string& path, const ChunkFilter& filter, const SelectionArgs& sel);
  std::optional<GenotypeChunk> next_chunk(uint64_t chunk_size);
  std::vector<std::string> sample_ids() const { return ids_; }

 private:
  Format format_;
  TextGenotypeReader reader_;
  std::vector<uint64_t> columns_;
  std::vector<std::string> ids_;
  bool full_order_ = true;
  SiteFilter site_filter_;
  ChunkFilter filter_;
  RowRecord record_;
};

// Matrix inputs: text matrices (through their NPY cache), NPY and rule-input files.
class TxtChunkReader {
 public:
  TxtChunkReader(const std::string& path, const std::optional<std::string>& delimiter, const ChunkFilter& filter,
                 const SelectionArgs& sel);
  std::optional<GenotypeChunk> next_chunk(uint64_t chunk_size);
  uint64_t n_samples() const { return columns_.size(); }
  uint64_t n_snps() const { return site_list_ ? site_list_->size() : input_.sites.size(); }
  std::vector<std::string> sample_ids() const { return ids_; }

 private:
  GenotypeInput input_;
  std::vector<uint64_t> columns_;
  std::vector<std::string> ids_;
  bool full_order_ = true;
  SiteSelection site_list_;
  SiteFilter site_filter_;
  uint64_t list_pos_ = 0;
  ChunkFilter filter_;
  bool pass_through_ = false;
  RowRecord record_;
};

// ---------------------------------------------------------------- entry bodies

// The two text readers share one state; each Python class gets its own type.
struct VcfChunkReader : TextChunkReader {
  using TextChunkReader::TextChunkReader;
};
struct HmpChunkReader : TextChunkReader {
  using TextChunkReader::TextChunkReader;
};

// The constructors' arguments: quality filters, selection, and the input.
struct ChunkReaderArgs : ChunkFilterArgs, SelectionArgs {
  std::string path;
  std::optional<std::string> delimiter;    // TxtChunkReader
  std::optional<uint64_t> mmap_window_mb;  // BedChunkReader
};
BedChunkReader open_bed_chunk_reader(ChunkReaderArgs in);
VcfChunkReader open_vcf_chunk_reader(ChunkReaderArgs in);
HmpChunkReader open_hmp_chunk_reader(ChunkReaderArgs in);
TxtChunkReader open_txt_chunk_reader(ChunkReaderArgs in);

// (genotypes, sites) of the next chunk; none past the end.
using ChunkTuple = std::optional<std::tuple<OwnedArray<float>, std::vector<SiteRecord>>>;
template <class Reader>
ChunkTuple next_chunk_tuple(Reader& r, uint64_t chunk_size) {
  std::optional<GenotypeChunk> chunk = r.next_chunk(chunk_size);
  if (!chunk) return std::nullopt;
  return std::make_tuple(std::move(chunk->geno), std::move(chunk->sites));
}

struct PreparedChunkArgs {
  uint64_t chunk_size{0};
  std::optional<std::string> coding;
  bool snps_only{false};
};
// (centred genotypes, sites, maf) of the next chunk; none past the end.
using PreparedTuple = std::optional<std::tuple<OwnedArray<float>, std::vector<SiteRecord>, OwnedArray<float>>>;
PreparedTuple next_chunk_prepared_tuple(BedChunkReader& r, const PreparedChunkArgs& in);

}  // namespace kp::gf
