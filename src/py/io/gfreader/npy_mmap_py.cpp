// Python class NpyMmapReader. Every call holds the interpreter lock.
#include "io/gfreader/npy_mmap.hpp"
#include "py/bind.hpp"

namespace kp::py {
namespace {

using namespace gf;
using R = NpyMmapReader;

// Every other method below acts on the reader this constructor builds from the given path.
const auto kNew = ctor<R>(sig("NpyMmapReader", arg<std::string>("path")), &npy_mmap_open);
const auto kReset = method<R>(sig("reset"), &npy_mmap_reset);
const auto kSeek = method<R>(sig("seek", arg<uint64_t>("row_index")), &npy_mmap_seek);
// next_rows takes only a row limit, while read_rows also takes an explicit start_row. Both are
// bound with uint64_t arguments, as are seek and get_row.
const auto kNextRows = method<R>(sig("next_rows", arg<uint64_t>("max_rows")), &npy_mmap_next_rows);
const auto kReadRows =
    method<R>(sig("read_rows", arg<uint64_t>("start_row"), arg<uint64_t>("max_rows")), &npy_mmap_read_rows);
const auto kGetRow = method<R>(sig("get_row", arg<uint64_t>("row_index")), &npy_mmap_get_row);

}  // namespace

// path, n_rows, n_cols and cursor are read-only getters over the reader's fields.
KP_EXPORT_CLASS(cls_npy_mmap_reader, class_def<NpyMmapReader>("NpyMmapReader")
                                         .init<kNew>()
                                         .def<kReset>()
                                         .def<kSeek>()
                                         .def<kNextRows>()
                                         .def<kReadRows>()
                                         .def<kGetRow>()
                                         .get<&R::path>("path")
                                         .get<&R::n_rows>("n_rows")
                                         .get<&R::n_cols>("n_cols")
                                         .get<&R::cursor>("cursor"));

}  // namespace kp::py
