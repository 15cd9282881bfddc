// Python class NpyMmapReader. Every call holds the interpreter lock.
#include "io/gfreader/npy_mmap.hpp"
#include "py/bind.hpp"

namespace kp::py {
namespace {

using gf::NpyMmapReader;

// Python NpyMmapReader(path) builds the reader by value; any error from opening, mapping or header
// parsing surfaces from this call.
const auto kNew = ctor<NpyMmapReader>(sig("NpyMmapReader", arg<std::string>("path")),
                                      [](std::string path) { return NpyMmapReader(std::move(path)); });
// The method bindings forward straight to the members: next_rows moves the cursor, while read_rows
// and get_row leave it where it is.
const auto kReset = method<NpyMmapReader>(sig("reset"), [](NpyMmapReader& r) { r.reset(); });
const auto kSeek = method<NpyMmapReader>(sig("seek", arg<uint64_t>("row_index")),
                                         [](NpyMmapReader& r, uint64_t i) { r.seek(i); });
const auto kNextRows = method<NpyMmapReader>(sig("next_rows", arg<uint64_t>("max_rows")),
                                             [](NpyMmapReader& r, uint64_t m) { return r.next_rows(m); });
const auto kReadRows = method<NpyMmapReader>(sig("read_rows", arg<uint64_t>("start_row"), arg<uint64_t>("max_rows")),
                                             [](NpyMmapReader& r, uint64_t s, uint64_t m) { return r.read_rows(s, m); });
const auto kGetRow = method<NpyMmapReader>(sig("get_row", arg<uint64_t>("row_index")),
                                           [](NpyMmapReader& r, uint64_t i) { return r.get_row(i); });

// Read-only property getters; path is returned as a string copy, and cursor shows the position
// left by reset, seek and next_rows.
std::string npy_path(const NpyMmapReader& r) { return r.path; }
uint64_t npy_n_rows(const NpyMmapReader& r) { return r.n_rows; }
uint64_t npy_n_cols(const NpyMmapReader& r) { return r.n_cols; }
uint64_t npy_cursor(const NpyMmapReader& r) { return r.cursor(); }

}  // namespace

// Registers the class with its constructor, six methods and four read-only properties; no setters
// are bound, so Python can change the state only through the methods.
KP_EXPORT_CLASS(cls_npy_mmap_reader, class_def<NpyMmapReader>("NpyMmapReader")
                                         .init<kNew>()
                                         .def<kReset>()
                                         .def<kSeek>()
                                         .def<kNextRows>()
                                         .def<kReadRows>()
                                         .def<kGetRow>()
                                         .get<&npy_path>("path")
                                         .get<&npy_n_rows>("n_rows")
                                         .get<&npy_n_cols>("n_cols")
                                         .get<&npy_cursor>("cursor"));

}  // namespace kp::py
