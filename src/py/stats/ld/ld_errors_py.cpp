// Failure converters of the LD and relationship-matrix entries.
#include "py/stats/ld/ld_errors_py.hpp"

#include "py/bind.hpp"

namespace kp::ld {

PyObject* ld_error_to_pyerr(std::string message) {
  PyObject* type =
      message.find(kInterruptMessage) != std::string::npos ? PyExc_KeyboardInterrupt : PyExc_RuntimeError;
  return PyObject_CallFunction(type, "s#", message.data(), static_cast<Py_ssize_t>(message.size()));
}

PyObject* int_code_to_pyerr(int32_t code) {
  std::string text = code == kShapeIncompatible ? std::string("incompatible shapes") : std::to_string(code);
  return PyObject_CallFunction(PyExc_RuntimeError, "s#", text.data(), static_cast<Py_ssize_t>(text.size()));
}

namespace {
void raise_object(PyObject* exc) {
  if (!exc) return;  // the interpreter's own error is set
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
}
}  // namespace

void map_ld_error(const kp::Error& e) {
  if (e.kind != ErrKind::Default && e.kind != ErrKind::Runtime && e.kind != ErrKind::Interrupt) {
    py::set_error(e.kind, e.what(), ErrKind::Runtime);
    return;
  }
  // A stop by Ctrl+C is known by its kind; the message travels unchanged.
  if (e.kind == ErrKind::Interrupt) {
    PyErr_SetString(PyExc_KeyboardInterrupt, e.what());
    return;
  }
  raise_object(PyObject_CallFunction(PyExc_RuntimeError, "s", e.what()));
}

}  // namespace kp::ld
