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

// Builds the same next_chunk(chunk_size) method for any reader type by binding next_chunk_tuple
// for that type. The four constants below are its instantiations, one registered on each class.
template <class Reader>
auto next_chunk_method() {
  return method<Reader>(sig("next_chunk", arg<uint64_t>("chunk_size")), &next_chunk_tuple<Reader>);
}
const auto kBedNext = next_chunk_method<BedChunkReader>();
const auto kVcfNext = next_chunk_method<VcfChunkReader>();
const auto kHmpNext = next_chunk_method<HmpChunkReader>();
const auto kTxtNext = next_chunk_method<TxtChunkReader>();

// The BED constructor takes the file path under the Python name "prefix" and accepts the whole row
// selection group, including snp_range and snp_indices. The delimiter is fixed, not taken from the
// caller.
const auto kBedNew = ctor<BedChunkReader>(
    sig<R>("BedChunkReader", arg<&R::path>("prefix"), chunk_filter_group<R>(), row_selection_group<R>(),
           KP_OPT(R, mmap_window_mb), site_range_group<R>(), model_group<R>(), KP_FIXED(R, delimiter)),
    &open_bed_chunk_reader);
// Registered only on BedChunkReader. chunk_size is required, coding is None unless given, and
// snps_only takes its declared default.
const auto kBedNextPrepared = method<BedChunkReader>(
    sig<P>("next_chunk_prepared", KP_ARG(P, chunk_size), KP_OPT(P, coding), KP_DEF(P, snps_only)),
    &next_chunk_prepared_tuple);

// VCF and HapMap share one signature and differ only in the Python name and the open function.
// Unlike BED, they take sample_ids and sample_indices but fix snp_range, snp_indices, delimiter
// and mmap_window_mb.
template <class Reader>
auto text_ctor(const char* name, Reader (*open)(R)) {
  return ctor<Reader>(
      sig<R>(name, KP_ARG(R, path), chunk_filter_group<R>(), KP_OPT(R, sample_ids), KP_OPT(R, sample_indices),
             model_group<R>(), KP_OPT(R, snp_sites), KP_OPT(R, bim_range), site_range_group<R>(),
             KP_FIXED(R, snp_range), KP_FIXED(R, snp_indices), KP_FIXED(R, delimiter), KP_FIXED(R, mmap_window_mb)),
      open);
}
const auto kVcfNew = text_ctor<VcfChunkReader>("VcfChunkReader", &open_vcf_chunk_reader);
const auto kHmpNew = text_ctor<HmpChunkReader>("HmpChunkReader", &open_hmp_chunk_reader);
// The text reader is the only one whose delimiter is optional for the caller. It also takes the
// full row selection group, and only the mmap window is fixed.
const auto kTxtNew =
    ctor<TxtChunkReader>(sig<R>("TxtChunkReader", KP_ARG(R, path), KP_OPT(R, delimiter), row_selection_group<R>(),
                                chunk_filter_group<R>(), model_group<R>(), site_range_group<R>(),
                                KP_FIXED(R, mmap_window_mb)),
                         &open_txt_chunk_reader);

}  // namespace

// Only the BED and text classes expose n_samples and n_snps. All four expose sample_ids, and only
// BED also gets next_chunk_prepared.
KP_EXPORT_CLASS(cls_bed_chunk_reader, class_def<BedChunkReader>("BedChunkReader")
                                          .init<kBedNew>()
                                          .def<kBedNext>()
                                          .def<kBedNextPrepared>()
                                          .get<&BedChunkReader::n_samples>("n_samples")
                                          .get<&BedChunkReader::n_snps>("n_snps")
                                          .get<&BedChunkReader::sample_ids>("sample_ids"));
KP_EXPORT_CLASS(cls_vcf_chunk_reader, class_def<VcfChunkReader>("VcfChunkReader")
                                          .init<kVcfNew>()
                                          .def<kVcfNext>()
                                          .get<&VcfChunkReader::sample_ids>("sample_ids"));
KP_EXPORT_CLASS(cls_hmp_chunk_reader, class_def<HmpChunkReader>("HmpChunkReader")
                                          .init<kHmpNew>()
                                          .def<kHmpNext>()
                                          .get<&HmpChunkReader::sample_ids>("sample_ids"));
KP_EXPORT_CLASS(cls_txt_chunk_reader, class_def<TxtChunkReader>("TxtChunkReader")
                                          .init<kTxtNew>()
                                          .def<kTxtNext>()
                                          .get<&TxtChunkReader::n_samples>("n_samples")
                                          .get<&TxtChunkReader::n_snps>("n_snps")
                                          .get<&TxtChunkReader::sample_ids>("sample_ids"));

}  // namespace kp::py
