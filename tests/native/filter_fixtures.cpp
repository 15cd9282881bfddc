// Test-only entries over the PLINK writers' buffered files and their shared
// flush step (the stream writer class that will own them comes later), and
// over the two forms of the ascending-subset row compaction.
#include <string>

#include "io/gfreader/filter.hpp"
#include "io/gfreader/plink_writer.hpp"
#include "py/bind.hpp"

namespace kp::py::filterfix {

struct WriterPair {
  gf::BufferedFile bed;
  gf::BufferedFile bim;
};

namespace {

const auto kNew = ctor<WriterPair>(
    sig("FxPlinkWriters", arg<std::string>("bed_path"), arg<std::string>("bim_path"), arg<uint64_t>("capacity", 64)),
    [](std::string bed, std::string bim, uint64_t capacity) {
      WriterPair w;
      w.bed = gf::BufferedFile::create(bed, capacity);
      w.bim = gf::BufferedFile::create(bim, capacity);
      return w;
    });

const auto kWriteBed = method<WriterPair>(sig("write_bed", arg<Bytes>("data")),
                                          [](WriterPair& w, Bytes b) { w.bed.write(std::span<const uint8_t>(b.data)); });
const auto kWriteBim = method<WriterPair>(sig("write_bim", arg<std::string>("text")),
                                          [](WriterPair& w, std::string t) { w.bim.write(std::string_view(t)); });
const auto kFlush = method<WriterPair>(sig("flush"), [](WriterPair& w) { gf::flush_writers(w.bed, w.bim); });

uint64_t bed_buffered(const WriterPair& w) { return w.bed.buffered(); }
uint64_t bim_buffered(const WriterPair& w) { return w.bim.buffered(); }

}  // namespace

KP_EXPORT_CLASS(cls_fx_plink_writers, class_def<WriterPair>("FxPlinkWriters")
                                          .init<kNew>()
                                          .def<kWriteBed>()
                                          .def<kWriteBim>()
                                          .def<kFlush>()
                                          .get<&bed_buffered>("bed_buffered")
                                          .get<&bim_buffered>("bim_buffered"));

namespace {

// Compacts `row` (a packed row of n_src samples) to the ascending `indices`
// with the portable form (bmi2 false) or the bit-extract form; returns the
// bytes and the number of 64-bit words produced.
const auto kCollapse = function(
    sig("fx_collapse_subset", arg<Bytes>("row"), arg<std::vector<uint64_t>>("indices"), arg<uint64_t>("n_src"),
        arg<bool>("bmi2")),
    [](Bytes row, std::vector<uint64_t> indices, uint64_t n_src, bool bmi2) {
      if (row.data.size() != (n_src + 3) / 4) fail("row length differs from ceil(n_src / 4)");
      std::vector<uint64_t> mask((n_src + 63) / 64, 0);
      for (uint64_t k : indices) {
        if (k >= n_src) fail("index out of range");
        mask[k / 64] |= uint64_t(1) << (k % 64);
      }
      Bytes out;
      out.data.resize((indices.size() + 3) / 4);
      uint64_t words;
      if (bmi2) {
        if (!gf::has_bit_extract()) fail("no bit-extract instruction on this processor");
        words = gf::collapse_subset_row_bmi2(row.data, gf::selection_words_from_mask(mask), out.data);
      } else {
        words = gf::collapse_subset_row(row.data, gf::selection_runs_from_mask(mask), out.data);
      }
      return std::make_tuple(std::move(out), words);
    });

const auto kHasBmi2 = function(sig("fx_has_bit_extract"), []() { return gf::has_bit_extract(); });

}  // namespace

KP_EXPORT_FUNCTION(fx_collapse_subset, kCollapse);
KP_EXPORT_FUNCTION(fx_has_bit_extract, kHasBmi2);

}  // namespace kp::py::filterfix
