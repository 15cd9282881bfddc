// Python classes of the chunk readers: BedChunkReader, VcfChunkReader,
// HmpChunkReader, TxtChunkReader. Every call holds the interpreter lock.
#include "io/gfreader/chunk_reader.hpp"
#include "io/gfreader/selection_py.hpp"
#include "io/siteinfo_py.hpp"
#include "py/bind.hpp"

namespace kp::py {
namespace {

using gf::BedChunkReader;
using gf::TextChunkReader;
using gf::TxtChunkReader;

using ChunkResult = std::optional<std::tuple<OwnedArray<float>, std::vector<SiteRecord>>>;
using PreparedResult = std::optional<std::tuple<OwnedArray<float>, std::vector<SiteRecord>, OwnedArray<float>>>;

// The two text readers share a C++ state; each class gets its own type.
struct VcfChunkReader : TextChunkReader {
  using TextChunkReader::TextChunkReader;
};
// Same layout as VcfChunkReader; which text format is parsed is fixed by the Format passed in
// text_ctor, not by this type.
struct HmpChunkReader : TextChunkReader {
  using TextChunkReader::TextChunkReader;
};

// The constructors' arguments: quality filters, selection, and the input.
struct ReaderIn : gf::ChunkFilterArgs, gf::SelectionArgs {
  // Taken as the "prefix" argument by BedChunkReader and as the "path" argument by the text
  // readers.
  std::string path;
  std::optional<std::string> delimiter;       // TxtChunkReader
  std::optional<uint64_t> mmap_window_mb;     // BedChunkReader
};
using R = ReaderIn;

// Builds the next_chunk binding for one reader type. It asks the reader for up to chunk_size sites
// and returns an empty ChunkResult when the reader gives no chunk. Otherwise the chunk's genotype
// array and site records are moved into the returned tuple, leaving the chunk empty.
template <class Reader>
auto next_chunk_method() {
  return method<Reader>(sig("next_chunk", arg<uint64_t>("chunk_size")), [](Reader& r, uint64_t c) {
    std::optional<gf::GenotypeChunk> chunk = r.next_chunk(c);
    if (!chunk) return ChunkResult();
    return ChunkResult(std::make_tuple(std::move(chunk->geno), std::move(chunk->sites)));
  });
}
// One binding object per class, since each is typed on its Reader; VcfChunkReader and
// HmpChunkReader need separate ones even though both derive from TextChunkReader.
const auto kBedNext = next_chunk_method<BedChunkReader>();
const auto kVcfNext = next_chunk_method<VcfChunkReader>();
const auto kHmpNext = next_chunk_method<HmpChunkReader>();
const auto kTxtNext = next_chunk_method<TxtChunkReader>();

// ---------------------------------------------------------------- BedChunkReader

const auto kBedNew = ctor<BedChunkReader>(
    sig<R>("BedChunkReader", arg<&R::path>("prefix"), chunk_filter_group<R>(), row_selection_group<R>(),
           opt<&R::mmap_window_mb>("mmap_window_mb"), site_range_group<R>(), model_group<R>()),
    [](ReaderIn in) { return BedChunkReader(in.path, gf::make_chunk_filter(in), in, in.mmap_window_mb); });

// Arguments of next_chunk_prepared: chunk_size is required, coding may be omitted and snps_only
// defaults to false.
struct PreparedIn {
  uint64_t chunk_size;
  std::optional<std::string> coding;
  bool snps_only;
};
const auto kBedNextPrepared = method<BedChunkReader>(
    sig<PreparedIn>("next_chunk_prepared", arg<&PreparedIn::chunk_size>("chunk_size"), opt<&PreparedIn::coding>("coding"),
                    arg<&PreparedIn::snps_only>("snps_only", false)),
    [](BedChunkReader& r, const PreparedIn& in) -> PreparedResult {
      // An empty result from the reader becomes std::nullopt; otherwise the centered genotypes,
      // the site records and the maf array are moved out, in that order.
      auto p = r.next_chunk_prepared(in.chunk_size, in.coding, in.snps_only);
      if (!p) return std::nullopt;
      return std::make_tuple(std::move(p->geno_centered), std::move(p->sites), std::move(p->maf));
    });

// ---------------------------------------------------------------- VCF / HapMap

template <class Reader, TextChunkReader::Format F>
auto text_ctor(const char* name) {
  // Unlike the BED and plain-text constructors, these take sample_ids, sample_indices, snp_sites
  // and bim_range as separate optional arguments instead of the row selection group, and pass the
  // format F to the shared TextChunkReader constructor.
  return ctor<Reader>(
      sig<R>(name, arg<&R::path>("path"), chunk_filter_group<R>(), opt<&R::sample_ids>("sample_ids"),
             opt<&R::sample_indices>("sample_indices"), model_group<R>(), opt<&R::snp_sites>("snp_sites"),
             opt<&R::bim_range>("bim_range"), site_range_group<R>()),
      [](ReaderIn in) { return Reader(F, in.path, gf::make_chunk_filter(in), in); });
}
// Both text classes come from the same template; only the class name and the Format differ.
const auto kVcfNew = text_ctor<VcfChunkReader, TextChunkReader::Format::Vcf>("VcfChunkReader");
const auto kHmpNew = text_ctor<HmpChunkReader, TextChunkReader::Format::Hapmap>("HmpChunkReader");

// ---------------------------------------------------------------- TxtChunkReader

const auto kTxtNew = ctor<TxtChunkReader>(
    sig<R>("TxtChunkReader", arg<&R::path>("path"), opt<&R::delimiter>("delimiter"), row_selection_group<R>(),
           chunk_filter_group<R>(), model_group<R>(), site_range_group<R>()),
    [](ReaderIn in) { return TxtChunkReader(in.path, in.delimiter, gf::make_chunk_filter(in), in); });

// Getter helpers forwarded to the reader; templated so one definition serves every class that
// exposes them.
template <class Reader>
uint64_t n_samples(const Reader& r) {
  return r.n_samples();
}
template <class Reader>
uint64_t n_snps(const Reader& r) {
  return r.n_snps();
}
template <class Reader>
std::vector<std::string> sample_ids(const Reader& r) {
  return r.sample_ids();
}

}  // namespace

// BedChunkReader is the only class with next_chunk_prepared.
KP_EXPORT_CLASS(cls_bed_chunk_reader, class_def<BedChunkReader>("BedChunkReader")
                                          .init<kBedNew>()
                                          .def<kBedNext>()
                                          .def<kBedNextPrepared>()
                                          .get<&n_samples<BedChunkReader>>("n_samples")
                                          .get<&n_snps<BedChunkReader>>("n_snps")
                                          .get<&sample_ids<BedChunkReader>>("sample_ids"));
// The VCF and HapMap classes expose sample_ids but no n_samples or n_snps getters.
KP_EXPORT_CLASS(cls_vcf_chunk_reader, class_def<VcfChunkReader>("VcfChunkReader")
                                          .init<kVcfNew>()
                                          .def<kVcfNext>()
                                          .get<&sample_ids<VcfChunkReader>>("sample_ids"));
KP_EXPORT_CLASS(cls_hmp_chunk_reader, class_def<HmpChunkReader>("HmpChunkReader")
                                          .init<kHmpNew>()
                                          .def<kHmpNext>()
                                          .get<&sample_ids<HmpChunkReader>>("sample_ids"));
KP_EXPORT_CLASS(cls_txt_chunk_reader, class_def<TxtChunkReader>("TxtChunkReader")
                                          .init<kTxtNew>()
                                          .def<kTxtNext>()
                                          .get<&n_samples<TxtChunkReader>>("n_samples")
                                          .get<&n_snps<TxtChunkReader>>("n_snps")
                                          .get<&sample_ids<TxtChunkReader>>("sample_ids"));

}  // namespace kp::py
