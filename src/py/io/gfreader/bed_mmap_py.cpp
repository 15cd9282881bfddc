// BedMmapReader: raw packed .bed rows from a memory map, and undecoded scans
// (bodies in io/gfreader/bed_mmap.hpp).
#include "io/gfreader/bed_mmap.hpp"
#include "py/bind.hpp"

namespace kp::py {
namespace {

using namespace gf;
using S = BedMmapState;
using Scan = BedScanArgs;
using FScan = BedFilterScanArgs;
using Pick = BedPickArgs;
using Rows = BedRowsArgs;

// Bundles max_rows and block_rows so every scan signature (checksum, qc and filter) lists them
// together and in the same order.
template <class A>
auto scan_group() {
  return group(KP_DEF(A, max_rows), KP_DEF(A, block_rows));
}
// Wraps the parallel field so the qc and filter signatures declare it the same way.
template <class A>
auto parallel_arg() {
  return KP_DEF(A, parallel);
}

// The Python constructor takes a single prefix string and hands it to bed_mmap_open.
const auto kNew = ctor<S>(sig("BedMmapReader", arg<std::string>("prefix")), &bed_mmap_open);
const auto kReset = method<S>(sig("reset"), &bed_mmap_reset);
const auto kSeek = method<S>(sig("seek", arg<uint64_t>("snp_index")), &bed_mmap_seek);
// Unlike read_rows_packed, this takes no start index, only max_rows.
const auto kNextRows = method<S>(sig("next_rows_packed", arg<uint64_t>("max_rows")), &bed_mmap_next_rows_packed);
// Positional rows use the BedRowsArgs fields start_snp then max_rows, in that order.
const auto kReadRows = method<S>(sig<Rows>("read_rows_packed", KP_ARG(Rows, start_snp), KP_ARG(Rows, max_rows)),
                                 &bed_mmap_read_rows_packed);
const auto kGetRow = method<S>(sig("get_row_packed", arg<uint64_t>("snp_index")), &bed_mmap_get_row_packed);
// Here parallel goes through KP_FIXED instead of parallel_arg, unlike the qc and filter scans.
const auto kScanChecksum = method<S>(sig<Scan>("scan_rows_checksum", scan_group<Scan>(), KP_FIXED(Scan, parallel)), &bed_mmap_scan_checksum_body);
// The random checksum takes a bare index vector and has no parallel argument, unlike
// random_rows_qc_counts.
const auto kRandomChecksum =
    method<S>(sig("random_rows_checksum", arg<std::vector<uint64_t>>("snp_indices")), &bed_mmap_random_checksum_body);
const auto kScanQc =
    method<S>(sig<Scan>("scan_rows_qc_counts", scan_group<Scan>(), parallel_arg<Scan>()), &bed_mmap_scan_qc_body);
const auto kRandomQc = method<S>(sig<Pick>("random_rows_qc_counts", KP_ARG(Pick, snp_indices), parallel_arg<Pick>()),
                                 &bed_mmap_random_qc_body);
// Argument order is the threshold group, then het_threshold, then max_rows and block_rows, then
// parallel.
const auto kScanFilter =
    method<S>(sig<FScan>("scan_rows_filter_counts", threshold_group<FScan>(), KP_DEF(FScan, het_threshold),
                         scan_group<FScan>(), parallel_arg<FScan>()),
              &bed_mmap_scan_filter_body);

}  // namespace

// Each method constant above is bound once, and five state fields are exposed only through get
// entries, with no setters.
KP_EXPORT_CLASS(cls_bed_mmap_reader, class_def<S>("BedMmapReader")
                                         .init<kNew>()
                                         .def<kReset>()
                                         .def<kSeek>()
                                         .def<kNextRows>()
                                         .def<kReadRows>()
                                         .def<kGetRow>()
                                         .def<kScanChecksum>()
                                         .def<kRandomChecksum>()
                                         .def<kScanQc>()
                                         .def<kRandomQc>()
                                         .def<kScanFilter>()
                                         .get<&S::prefix>("prefix")
                                         .get<&S::n_samples>("n_samples")
                                         .get<&S::n_snps>("n_snps")
                                         .get<&S::bytes_per_snp>("bytes_per_snp")
                                         .get<&S::cursor>("cursor"));

}  // namespace kp::py
