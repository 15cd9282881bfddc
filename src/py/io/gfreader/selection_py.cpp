// The selection arguments' converters, compiled once.
#include "py/io/gfreader/selection_py.hpp"

namespace kp::py::detail {

#define KP_SELECTION_INSTANTIATE(...) template bool convert_into<__VA_ARGS__>(PyObject*, void*, const char*, BorrowScope&);
KP_SELECTION_TYPES(KP_SELECTION_INSTANTIATE)
#undef KP_SELECTION_INSTANTIATE

}  // namespace kp::py::detail
