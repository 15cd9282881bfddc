// Python classes of the chunk readers: BedChunkReader, VcfChunkReader,
// HmpChunkReader, TxtChunkReader (bodies in io/gfreader/chunk_reader.hpp).
// Every call holds the interpreter lock.
#include "io/gfreader/chunk_reader.hpp"
#include "py/io/gfreader/selection_py.hpp"
#include "py/io/siteinfo_py.hpp"
#include "py/bind.hpp"

namespace kp::py {
namespace {

using namespace gf;
using R = ChunkReaderArgs;
using P = PreparedChunkArgs;

template <class Reader>
auto next_chunk_method() {
  return method<Reader>(sig("next_chunk", arg<uint64_t>("chunk_size")), &next_chunk_tuple<Reader>);
}
const auto kBedNext = next_chunk_method<BedChunkReader>();
const auto kVcfNext = next_chunk_method<VcfChunkReader>();
const auto kHmpNext = next_chunk_method<HmpChunkReader>();
const auto kTxtNext = next_chunk_method<TxtChunkReader>();

const auto kBedNew = ctor<BedChunkReader>(
    sig<R>("BedChunkReader", arg<&R::path>("prefix"), chunk_filter_group<R>(), row_selection_group<R>(),
           opt<&R::mmap_window_mb>("mmap_window_mb"), site_range_group<R>(), model_group<R>()),
    &open_bed_chunk_reader);
const auto kBedNextPrepared = method<BedChunkReader>(
    sig<P>("next_chunk_prepared", arg<&P::chunk_size>("chunk_size"), opt<&P::coding>("coding"),
           arg<&P::snps_only>("snps_only", false)),
    &next_chunk_prepared_tuple);

template <class Reader>
auto text_ctor(const char* name, Reader (*open)(R)) {
  return ctor<Reader>(sig<R>(name, arg<&R::path>("path"), chunk_filter_group<R>(), opt<&R::sample_ids>("sample_ids"),
                             opt<&R::sample_indices>("sample_indices"), model_group<R>(),
                             opt<&R::snp_sites>("snp_sites"), opt<&R::bim_range>("bim_range"), site_range_group<R>()),
                      open);
}
const auto kVcfNew = text_ctor<VcfChunkReader>("VcfChunkReader", &open_vcf_chunk_reader);
const auto kHmpNew = text_ctor<HmpChunkReader>("HmpChunkReader", &open_hmp_chunk_reader);
const auto kTxtNew = ctor<TxtChunkReader>(
    sig<R>("TxtChunkReader", arg<&R::path>("path"), opt<&R::delimiter>("delimiter"), row_selection_group<R>(),
           chunk_filter_group<R>(), model_group<R>(), site_range_group<R>()),
    &open_txt_chunk_reader);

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

KP_EXPORT_CLASS(cls_bed_chunk_reader, class_def<BedChunkReader>("BedChunkReader")
                                          .init<kBedNew>()
                                          .def<kBedNext>()
                                          .def<kBedNextPrepared>()
                                          .get<&n_samples<BedChunkReader>>("n_samples")
                                          .get<&n_snps<BedChunkReader>>("n_snps")
                                          .get<&sample_ids<BedChunkReader>>("sample_ids"));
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
