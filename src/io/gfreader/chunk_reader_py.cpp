// Python classes of the chunk readers: BedChunkReader, VcfChunkReader,
// HmpChunkReader, TxtChunkReader. Every call holds the interpreter lock.
#include "io/gfreader/chunk_reader.hpp"
#include "io/gfreader/selection_tuples.hpp"
#include "py/bind.hpp"

namespace kp::py {
namespace {

using gf::BedChunkReader;
using gf::TextChunkReader;
using gf::TxtChunkReader;
using gf::chrom_positions;
using gf::chrom_range;
using gf::chrom_ranges;

using RangeArg = gf::RangeTuple;
using SiteArg = gf::SiteTuple;
using ChunkResult = std::optional<std::tuple<OwnedArray<float>, std::vector<SiteRecord>>>;
using PreparedResult = std::optional<std::tuple<OwnedArray<float>, std::vector<SiteRecord>, OwnedArray<float>>>;

// The two text readers share a C++ state; each class gets its own type.
struct VcfChunkReader : TextChunkReader {
  using TextChunkReader::TextChunkReader;
};
struct HmpChunkReader : TextChunkReader {
  using TextChunkReader::TextChunkReader;
};

// The selection arguments the reader constructors take, converted.
gf::SelectionArgs selection_args(std::optional<std::tuple<uint64_t, uint64_t>> snp_range,
                                 std::optional<std::vector<uint64_t>> snp_indices, std::optional<RangeArg> bim_range,
                                 std::optional<std::vector<SiteArg>> snp_sites,
                                 std::optional<std::vector<std::string>> sample_ids,
                                 std::optional<std::vector<uint64_t>> sample_indices,
                                 std::optional<std::vector<std::string>> chr_keys, std::optional<int32_t> bp_min,
                                 std::optional<int32_t> bp_max, std::optional<std::vector<RangeArg>> ranges) {
  gf::SelectionArgs sel;
  if (snp_range) sel.snp_range = gf::SnpRange{std::get<0>(*snp_range), std::get<1>(*snp_range)};
  sel.snp_indices = std::move(snp_indices);
  sel.bim_range = chrom_range(bim_range);
  sel.snp_sites = chrom_positions(snp_sites);
  sel.sample_ids = std::move(sample_ids);
  sel.sample_indices = std::move(sample_indices);
  sel.chr_keys = std::move(chr_keys);
  sel.bp_min = bp_min;
  sel.bp_max = bp_max;
  sel.ranges = chrom_ranges(ranges);
  return sel;
}

ChunkResult to_result(std::optional<gf::GenotypeChunk> c) {
  if (!c) return std::nullopt;
  return std::make_tuple(std::move(c->geno), std::move(c->sites));
}

// ---------------------------------------------------------------- BedChunkReader

const auto kBedNew = ctor<BedChunkReader>(
    sig("BedChunkReader", arg<std::string>("prefix"), opt<float>("maf_threshold"), opt<float>("max_missing_rate"),
        opt<bool>("fill_missing"), opt<std::tuple<uint64_t, uint64_t>>("snp_range"),
        opt<std::vector<uint64_t>>("snp_indices"), opt<RangeArg>("bim_range"), opt<std::vector<SiteArg>>("snp_sites"),
        opt<std::vector<std::string>>("sample_ids"), opt<std::vector<uint64_t>>("sample_indices"),
        opt<uint64_t>("mmap_window_mb"), opt<std::vector<std::string>>("chr_keys"), opt<int32_t>("bp_min"),
        opt<int32_t>("bp_max"), opt<std::vector<RangeArg>>("ranges"), opt<std::string>("model"),
        opt<float>("het_threshold")),
    [](std::string prefix, std::optional<float> maf, std::optional<float> miss, std::optional<bool> fill,
       std::optional<std::tuple<uint64_t, uint64_t>> snp_range, std::optional<std::vector<uint64_t>> snp_indices,
       std::optional<RangeArg> bim_range, std::optional<std::vector<SiteArg>> snp_sites,
       std::optional<std::vector<std::string>> sample_ids, std::optional<std::vector<uint64_t>> sample_indices,
       std::optional<uint64_t> window, std::optional<std::vector<std::string>> chr_keys,
       std::optional<int32_t> bp_min, std::optional<int32_t> bp_max, std::optional<std::vector<RangeArg>> ranges,
       std::optional<std::string> model, std::optional<float> het) {
      gf::ChunkFilter f = gf::make_chunk_filter(maf, miss, fill, model, het);
      gf::SelectionArgs sel =
          selection_args(std::move(snp_range), std::move(snp_indices), std::move(bim_range), std::move(snp_sites),
                         std::move(sample_ids), std::move(sample_indices), std::move(chr_keys), bp_min, bp_max,
                         std::move(ranges));
      return BedChunkReader(prefix, f, sel, window);
    });

const auto kBedNext = method<BedChunkReader>(sig("next_chunk", arg<uint64_t>("chunk_size")),
                                             [](BedChunkReader& r, uint64_t c) { return to_result(r.next_chunk(c)); });

const auto kBedNextPrepared = method<BedChunkReader>(
    sig("next_chunk_prepared", arg<uint64_t>("chunk_size"), opt<std::string>("coding"), arg<bool>("snps_only", false)),
    [](BedChunkReader& r, uint64_t c, std::optional<std::string> coding, bool snps_only) -> PreparedResult {
      auto p = r.next_chunk_prepared(c, coding, snps_only);
      if (!p) return std::nullopt;
      return std::make_tuple(std::move(p->geno_centered), std::move(p->sites), std::move(p->maf));
    });

uint64_t bed_n_samples(const BedChunkReader& r) { return r.n_samples(); }
uint64_t bed_n_snps(const BedChunkReader& r) { return r.n_snps(); }
std::vector<std::string> bed_sample_ids(const BedChunkReader& r) { return r.sample_ids(); }

// ---------------------------------------------------------------- VCF / HapMap

template <class R>
auto text_ctor(const char* name, TextChunkReader::Format format) {
  (void)format;
  return sig(name, arg<std::string>("path"), opt<float>("maf_threshold"), opt<float>("max_missing_rate"),
             opt<bool>("fill_missing"), opt<std::vector<std::string>>("sample_ids"),
             opt<std::vector<uint64_t>>("sample_indices"), opt<std::string>("model"), opt<float>("het_threshold"),
             opt<std::vector<SiteArg>>("snp_sites"), opt<RangeArg>("bim_range"),
             opt<std::vector<std::string>>("chr_keys"), opt<int32_t>("bp_min"), opt<int32_t>("bp_max"),
             opt<std::vector<RangeArg>>("ranges"));
}

template <class R, TextChunkReader::Format F>
R make_text_reader(std::string path, std::optional<float> maf, std::optional<float> miss, std::optional<bool> fill,
                   std::optional<std::vector<std::string>> sample_ids,
                   std::optional<std::vector<uint64_t>> sample_indices, std::optional<std::string> model,
                   std::optional<float> het, std::optional<std::vector<SiteArg>> snp_sites,
                   std::optional<RangeArg> bim_range, std::optional<std::vector<std::string>> chr_keys,
                   std::optional<int32_t> bp_min, std::optional<int32_t> bp_max,
                   std::optional<std::vector<RangeArg>> ranges) {
  gf::ChunkFilter f = gf::make_chunk_filter(maf, miss, fill, model, het);
  gf::SelectionArgs sel =
      selection_args(std::nullopt, std::nullopt, std::move(bim_range), std::move(snp_sites), std::move(sample_ids),
                     std::move(sample_indices), std::move(chr_keys), bp_min, bp_max, std::move(ranges));
  return R(F, path, f, sel);
}

const auto kVcfNew = ctor<VcfChunkReader>(text_ctor<VcfChunkReader>("VcfChunkReader", TextChunkReader::Format::Vcf),
                                          make_text_reader<VcfChunkReader, TextChunkReader::Format::Vcf>);
const auto kVcfNext = method<VcfChunkReader>(sig("next_chunk", arg<uint64_t>("chunk_size")),
                                             [](VcfChunkReader& r, uint64_t c) { return to_result(r.next_chunk(c)); });
std::vector<std::string> vcf_sample_ids(const VcfChunkReader& r) { return r.sample_ids(); }

const auto kHmpNew = ctor<HmpChunkReader>(text_ctor<HmpChunkReader>("HmpChunkReader", TextChunkReader::Format::Hapmap),
                                          make_text_reader<HmpChunkReader, TextChunkReader::Format::Hapmap>);
const auto kHmpNext = method<HmpChunkReader>(sig("next_chunk", arg<uint64_t>("chunk_size")),
                                             [](HmpChunkReader& r, uint64_t c) { return to_result(r.next_chunk(c)); });
std::vector<std::string> hmp_sample_ids(const HmpChunkReader& r) { return r.sample_ids(); }

// ---------------------------------------------------------------- TxtChunkReader

const auto kTxtNew = ctor<TxtChunkReader>(
    sig("TxtChunkReader", arg<std::string>("path"), opt<std::string>("delimiter"),
        opt<std::tuple<uint64_t, uint64_t>>("snp_range"), opt<std::vector<uint64_t>>("snp_indices"),
        opt<RangeArg>("bim_range"), opt<std::vector<SiteArg>>("snp_sites"), opt<std::vector<std::string>>("sample_ids"),
        opt<std::vector<uint64_t>>("sample_indices"), opt<float>("maf_threshold"), opt<float>("max_missing_rate"),
        opt<bool>("fill_missing"), opt<std::string>("model"), opt<float>("het_threshold"),
        opt<std::vector<std::string>>("chr_keys"), opt<int32_t>("bp_min"), opt<int32_t>("bp_max"),
        opt<std::vector<RangeArg>>("ranges")),
    [](std::string path, std::optional<std::string> delimiter, std::optional<std::tuple<uint64_t, uint64_t>> snp_range,
       std::optional<std::vector<uint64_t>> snp_indices, std::optional<RangeArg> bim_range,
       std::optional<std::vector<SiteArg>> snp_sites, std::optional<std::vector<std::string>> sample_ids,
       std::optional<std::vector<uint64_t>> sample_indices, std::optional<float> maf, std::optional<float> miss,
       std::optional<bool> fill, std::optional<std::string> model, std::optional<float> het,
       std::optional<std::vector<std::string>> chr_keys, std::optional<int32_t> bp_min,
       std::optional<int32_t> bp_max, std::optional<std::vector<RangeArg>> ranges) {
      gf::ChunkFilter f = gf::make_chunk_filter(maf, miss, fill, model, het);
      gf::SelectionArgs sel =
          selection_args(std::move(snp_range), std::move(snp_indices), std::move(bim_range), std::move(snp_sites),
                         std::move(sample_ids), std::move(sample_indices), std::move(chr_keys), bp_min, bp_max,
                         std::move(ranges));
      return TxtChunkReader(path, delimiter, f, sel);
    });
const auto kTxtNext = method<TxtChunkReader>(sig("next_chunk", arg<uint64_t>("chunk_size")),
                                             [](TxtChunkReader& r, uint64_t c) { return to_result(r.next_chunk(c)); });
uint64_t txt_n_samples(const TxtChunkReader& r) { return r.n_samples(); }
uint64_t txt_n_snps(const TxtChunkReader& r) { return r.n_snps(); }
std::vector<std::string> txt_sample_ids(const TxtChunkReader& r) { return r.sample_ids(); }

}  // namespace

KP_EXPORT_CLASS(cls_bed_chunk_reader, class_def<BedChunkReader>("BedChunkReader")
                                          .init<kBedNew>()
                                          .def<kBedNext>()
                                          .def<kBedNextPrepared>()
                                          .get<&bed_n_samples>("n_samples")
                                          .get<&bed_n_snps>("n_snps")
                                          .get<&bed_sample_ids>("sample_ids"));
KP_EXPORT_CLASS(cls_vcf_chunk_reader, class_def<VcfChunkReader>("VcfChunkReader")
                                          .init<kVcfNew>()
                                          .def<kVcfNext>()
                                          .get<&vcf_sample_ids>("sample_ids"));
KP_EXPORT_CLASS(cls_hmp_chunk_reader, class_def<HmpChunkReader>("HmpChunkReader")
                                          .init<kHmpNew>()
                                          .def<kHmpNext>()
                                          .get<&hmp_sample_ids>("sample_ids"));
KP_EXPORT_CLASS(cls_txt_chunk_reader, class_def<TxtChunkReader>("TxtChunkReader")
                                          .init<kTxtNew>()
                                          .def<kTxtNext>()
                                          .get<&txt_n_samples>("n_samples")
                                          .get<&txt_n_snps>("n_snps")
                                          .get<&txt_sample_ids>("sample_ids"));

}  // namespace kp::py
