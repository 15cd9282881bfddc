// BedMmapReader: raw packed .bed rows from a memory map, and undecoded scans.
#include <cstring>

#include "io/gfreader/bed_mmap.hpp"
#include "py/bind.hpp"

namespace kp::py {
namespace {

using gf::BedMmapState;

// Shapes an uninitialised (rows, bps) array and copies the span in one block; this relies on the
// span holding exactly rows * bps bytes, which bed_rows_in_map and bed_mmap_next_rows give. With
// no row the result is (0, bps) and the copy is skipped.
OwnedArray<uint8_t> copy_rows(std::span<const uint8_t> bytes, uint64_t rows, uint64_t bps) {
  OwnedArray<uint8_t> a = OwnedArray<uint8_t>::uninit({static_cast<int64_t>(rows), static_cast<int64_t>(bps)});
  if (!bytes.empty()) std::memcpy(a.data(), bytes.data(), bytes.size());
  return a;
}

// Opens with no out-parameters, so the sample IDs and site records read while checking the fileset
// are not kept. Only the counts stay on the state.
const auto kNew = ctor<BedMmapState>(sig("BedMmapReader", arg<std::string>("prefix")),
                                     [](std::string prefix) { return gf::open_bed_mmap_reader(prefix); });

// Only rewinds the cursor. The mapping and the counts stay as they are.
const auto kReset = method<BedMmapState>(sig("reset"), [](BedMmapState& s) { s.cursor = 0; });

// The range check is in bed_mmap_seek. An out-of-range position fails with kind Index, and the
// cursor stays where it was.
const auto kSeek = method<BedMmapState>(sig("seek", arg<uint64_t>("snp_index")),
                                        [](BedMmapState& s, uint64_t i) { gf::bed_mmap_seek(s, i); });

const auto kNextRows = method<BedMmapState>(sig("next_rows_packed", arg<uint64_t>("max_rows")),
                                            [](BedMmapState& s, uint64_t max_rows) {
                                              uint64_t rows = 0;
                                              // Advances the cursor only on success and reports
                                              // the row count through `rows`. At the end the span
                                              // is empty and rows is 0, so Python gets a (0,
                                              // bytes_per_snp) array.
                                              auto bytes = gf::bed_mmap_next_rows(s, max_rows, rows);
                                              return copy_rows(bytes, rows, s.bytes_per_snp);
                                            });

// Fields are bound by member pointer in the signature below, so their names here do not matter to
// Python.
struct RowsIn {
  uint64_t start_snp, max_rows;
};
const auto kReadRows = method<BedMmapState>(
    sig<RowsIn>("read_rows_packed", arg<&RowsIn::start_snp>("start_snp"), arg<&RowsIn::max_rows>("max_rows")),
    [](BedMmapState& s, const RowsIn& in) {
      // Reads by absolute row and leaves the cursor alone. The range is clipped at n_snps.
      gf::BedMappedRows r = gf::bed_rows_in_map(s, in.start_snp, in.max_rows);
      return copy_rows(r.bytes, r.rows, s.bytes_per_snp);
    });

const auto kGetRow = method<BedMmapState>(sig("get_row_packed", arg<uint64_t>("snp_index")),
                                          [](BedMmapState& s, uint64_t i) {
                                            // Fails with kind Index before anything is allocated
                                            // when the index is out of range. The copy starts at
                                            // the row's first byte and takes bytes_per_snp bytes.
                                            gf::BedByteRange r = gf::bed_row_in_map(s, i);
                                            OwnedArray<uint8_t> a =
                                                OwnedArray<uint8_t>::uninit({static_cast<int64_t>(s.bytes_per_snp)});
                                            std::memcpy(a.data(), s.base() + r.start, s.bytes_per_snp);
                                            return a;
                                          });

// The scans' block settings.
struct ScanIn {
  // Defaults come from scan_group and parallel_arg below: max_rows 0, block_rows 8192, parallel
  // true.
  uint64_t max_rows, block_rows;
  bool parallel;
};
struct FilterScanIn : QualityThresholds, ScanIn {
  float het_threshold;
};
// Shared by all three sequential scans, so they take the same block arguments with the same
// defaults.
auto scan_group() {
  return group(arg<&ScanIn::max_rows>("max_rows", 0), arg<&ScanIn::block_rows>("block_rows", 8192));
}
// Kept out of scan_group because the checksum scan binds no parallel argument.
auto parallel_arg() { return arg<&ScanIn::parallel>("parallel", true); }
struct PickIn {
  std::vector<uint64_t> snp_indices;
  bool parallel;
};

const auto kScanChecksum = method<BedMmapState>(sig<ScanIn>("scan_rows_checksum", scan_group()),
                                                [](BedMmapState& s, const ScanIn& in) {
                                                  // Moves the cursor like the other sequential scans,
                                                  // and returns (checksum, rows, blocks).
                                                  gf::BedScanChecksum r =
                                                      gf::bed_mmap_scan_checksum(s, in.max_rows, in.block_rows);
                                                  return std::make_tuple(r.checksum, r.rows, r.blocks);
                                                });

// Takes the indices by value and reads the state as const, so the cursor does not move.
const auto kRandomChecksum =
    method<BedMmapState>(sig("random_rows_checksum", arg<std::vector<uint64_t>>("snp_indices")),
                         [](BedMmapState& s, std::vector<uint64_t> idx) { return gf::bed_mmap_random_checksum(s, idx); });

const auto kScanQc = method<BedMmapState>(
    sig<ScanIn>("scan_rows_qc_counts", scan_group(), parallel_arg()), [](BedMmapState& s, const ScanIn& in) {
      // Flattens the counts and the block totals into one five-tuple for Python.
      gf::BedScanCounts r = gf::bed_mmap_scan_qc_counts(s, in.max_rows, in.block_rows, in.parallel);
      return std::make_tuple(r.counts.n_missing, r.counts.n_het, r.counts.n_hom_alt, r.rows, r.blocks);
    });

const auto kRandomQc = method<BedMmapState>(
    sig<PickIn>("random_rows_qc_counts", arg<&PickIn::snp_indices>("snp_indices"),
                arg<&PickIn::parallel>("parallel", true)),
    [](BedMmapState& s, const PickIn& in) {
      gf::BedCodeCounts c = gf::bed_mmap_random_qc_counts(s, in.snp_indices, in.parallel);
      // The fourth value is the number of indices passed in, so duplicate indices each count.
      return std::make_tuple(c.n_missing, c.n_het, c.n_hom_alt, static_cast<uint64_t>(in.snp_indices.size()));
    });

const auto kScanFilter = method<BedMmapState>(
    sig<FilterScanIn>("scan_rows_filter_counts", threshold_group(0.0, 1.0),
                      arg<&FilterScanIn::het_threshold>("het_threshold", 0.0), scan_group(), parallel_arg()),
    [](BedMmapState& s, const FilterScanIn& in) {
      // threshold_group binds the QualityThresholds fields. A het_threshold of 0 leaves the
      // heterozygosity band off under the row rule declared for this scan.
      gf::BedScanKept r = gf::bed_mmap_scan_filter_counts(s, in.maf_threshold, in.max_missing_rate,
                                                          in.het_threshold, in.max_rows, in.block_rows, in.parallel);
      return std::make_tuple(r.kept, r.rows, r.blocks);
    });

}  // namespace

// Every field is exposed through a getter only. Python changes the cursor solely through reset,
// seek and the scans.
KP_EXPORT_CLASS(cls_bed_mmap_reader, class_def<BedMmapState>("BedMmapReader")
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
                                         .get<&BedMmapState::prefix>("prefix")
                                         .get<&BedMmapState::n_samples>("n_samples")
                                         .get<&BedMmapState::n_snps>("n_snps")
                                         .get<&BedMmapState::bytes_per_snp>("bytes_per_snp")
                                         .get<&BedMmapState::cursor>("cursor"));

}  // namespace kp::py
