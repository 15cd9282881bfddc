// Test-only entries over the PLINK writers' buffered files and their shared
// flush step (the stream writer class that will own them comes later).
#include <string>

#include "io/gfreader/plink_writer.hpp"
#include "py/bind.hpp"

namespace kp::py::writerfix {

// Holds the two buffered files that one Python object owns: raw bytes go to bed and text to bim.
struct WriterPair {
  gf::BufferedFile bed;
  gf::BufferedFile bim;
};

namespace {

// Both files are created with the same buffer capacity, 64 unless the caller passes another.
const auto kNew = ctor<WriterPair>(
    sig("FxPlinkWriters", arg<std::string>("bed_path"), arg<std::string>("bim_path"), arg<uint64_t>("capacity", 64)),
    [](std::string bed, std::string bim, uint64_t capacity) {
      WriterPair w;
      w.bed = gf::BufferedFile::create(bed, capacity);
      w.bim = gf::BufferedFile::create(bim, capacity);
      return w;
    });

// The Python bytes are handed to the file as a read-only byte span.
const auto kWriteBed = method<WriterPair>(sig("write_bed", arg<Bytes>("data")),
                                          [](WriterPair& w, Bytes b) { w.bed.write(std::span<const uint8_t>(b.data)); });
const auto kWriteBim = method<WriterPair>(sig("write_bim", arg<std::string>("text")),
                                          [](WriterPair& w, std::string t) { w.bim.write(std::string_view(t)); });
// Flushes both files through the shared flush step, not through each file's own method, so tests
// drive that step.
const auto kFlush = method<WriterPair>(sig("flush"), [](WriterPair& w) { gf::flush_writers(w.bed, w.bim); });

// The buffered counts let a test see how much a write is holding before flush.
uint64_t bed_buffered(const WriterPair& w) { return w.bed.buffered(); }
uint64_t bim_buffered(const WriterPair& w) { return w.bim.buffered(); }

}  // namespace

// Exposes the pair to Python as FxPlinkWriters, with the buffered counts as read-only properties.
KP_EXPORT_CLASS(cls_fx_plink_writers, class_def<WriterPair>("FxPlinkWriters")
                                          .init<kNew>()
                                          .def<kWriteBed>()
                                          .def<kWriteBim>()
                                          .def<kFlush>()
                                          .get<&bed_buffered>("bed_buffered")
                                          .get<&bim_buffered>("bim_buffered"));

}  // namespace kp::py::writerfix
