// Failure converters shared by the linkage-disequilibrium and
// relationship-matrix entries: a body's failure text (or an array-shape
// failure code) becomes the Python exception the entry raises.
// Entry files only (these create Python objects; call with the lock held).
#pragma once

#include <cstdint>
#include <string>

typedef struct _object PyObject;

namespace kp {
struct Error;
}

namespace kp::ld {

// Array-shape failure codes of result conversion.
inline constexpr int32_t kShapeIncompatible = 1;  // a length that does not match the requested shape

// A new exception object carrying `message` unchanged: KeyboardInterrupt when
// it contains "Interrupted by user (Ctrl+C).", RuntimeError otherwise.
// Null only when the interpreter cannot build it (its error is then set).
PyObject* ld_error_to_pyerr(std::string message);

// A new RuntimeError describing an array-shape failure: "incompatible shapes"
// for kShapeIncompatible, otherwise the code in plain decimal.
PyObject* int_code_to_pyerr(int32_t code);

// Error mapper of these entries: an explicit kind (TypeError, ValueError, ...)
// keeps its kind; any other failure goes through ld_error_to_pyerr.
void map_ld_error(const kp::Error& e);

}  // namespace kp::ld
