// The binding layer's non-template half: argument matching, conversions,
// array borrows, result arrays, error mapping, lock scopes, module creation.
#define PY_ARRAY_UNIQUE_SYMBOL kelpra_ARRAY_API
#include "py/bind.hpp"

#include <numpy/arrayobject.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "core/host.hpp"

namespace kp {

namespace py {
namespace {

// Per thread: the state saved by the innermost GilRelease, or null while the thread holds the
// lock. GilReacquire and require_calling_thread read it.
thread_local PyThreadState* tls_released = nullptr;  // saved state while a body runs without the lock
// Created once by init_module; until then set_panic falls back to SystemError.
PyObject* g_panic_type = nullptr;

const char* type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

void set_panic(const std::string& msg) {
  PyObject* t = g_panic_type ? g_panic_type : PyExc_SystemError;
  // An empty message is replaced, so the exception never has empty text.
  PyErr_SetString(t, msg.empty() ? "internal failure in native code" : msg.c_str());
}

// Runtime, Default and any kind not listed map to RuntimeError.
PyObject* exception_for(ErrKind k) {
  switch (k) {
    case ErrKind::Value: return PyExc_ValueError;
    case ErrKind::Type: return PyExc_TypeError;
    case ErrKind::Index: return PyExc_IndexError;
    case ErrKind::OS: return PyExc_OSError;
    case ErrKind::Overflow: return PyExc_OverflowError;
    case ErrKind::Interrupt: return PyExc_KeyboardInterrupt;
    case ErrKind::Memory: return PyExc_MemoryError;
    case ErrKind::Runtime:
    case ErrKind::Default: break;
  }
  return PyExc_RuntimeError;
}

}  // namespace

// ---------------------------------------------------------------- lock scopes

GilRelease::GilRelease() : outer_(tls_released) {
  // Releases the interpreter lock; outer_ keeps the enclosing release's state, so releases can
  // nest.
  saved_ = PyEval_SaveThread();
  tls_released = saved_;
}
GilRelease::~GilRelease() {
  // The outer state goes back before the lock is retaken, so the thread is marked as released
  // exactly while it is.
  tls_released = outer_;
  PyEval_RestoreThread(saved_);
}
GilReacquire::GilReacquire() : saved_(tls_released) {
  // Only a thread that released the lock through GilRelease retakes it; a thread already holding
  // it does nothing, so nested reacquires never lock twice.
  if (saved_) {
    // Cleared while the lock is held, so a nested GilReacquire inside sees no release and does
    // nothing.
    tls_released = nullptr;
    PyEval_RestoreThread(saved_);
  }
}
GilReacquire::~GilReacquire() {
  // Releases again and records the new saved state, so the enclosing GilRelease destructor
  // restores that state.
  if (saved_) tls_released = PyEval_SaveThread();
}

}  // namespace py

// ---------------------------------------------------------------- interrupts and callbacks

namespace {
void require_calling_thread() {
  // The calling thread either holds the lock or released it through GilRelease; a worker thread
  // has done neither, and it fails here before touching Python.
  if (!py::tls_released && !PyGILState_Check())
    throw Panic("Python callback or signal check attempted from a worker thread");
}

void py_check_interrupt() {
  require_calling_thread();
  py::GilReacquire lock;
  // Runs pending signal handlers. Ctrl+C becomes Error(Interrupt) with the Python error cleared;
  // any other exception from a handler stays pending and is reported as PythonErrorPending.
  if (PyErr_CheckSignals() < 0) {
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
      PyErr_Clear();
      throw Error(ErrKind::Interrupt, kInterruptMessage);
    }
    throw PythonErrorPending{};
  }
}

void py_progress(Callable cb, uint64_t done, uint64_t total) {
  require_calling_thread();
  py::GilReacquire lock;
  // "KK" passes both counts as Python ints; the return value is discarded.
  PyObject* r = PyObject_CallFunction(static_cast<PyObject*>(cb.obj), "KK", static_cast<unsigned long long>(done),
                                      static_cast<unsigned long long>(total));
  if (!r) throw PythonErrorPending{};
  Py_DECREF(r);
}

bool py_callback(Callable cb, std::span<const CallbackArg> args, bool retry_on_type_error) {
  require_calling_thread();
  py::GilReacquire lock;
  // If an item cannot be built, the Ref drops the tuple together with the items already stored,
  // which the tuple owns.
  py::Ref tuple = py::Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) throw PythonErrorPending{};
  for (size_t i = 0; i < args.size(); ++i) {
    const CallbackArg& a = args[i];
    PyObject* item = nullptr;
    switch (a.kind) {
      case CallbackArg::Kind::Int: item = PyLong_FromLongLong(a.i); break;
      case CallbackArg::Kind::Float: item = PyFloat_FromDouble(a.f); break;
      case CallbackArg::Kind::Str: item = PyUnicode_FromString(a.s ? a.s : ""); break;
    }
    if (!item) throw PythonErrorPending{};
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);
  }
  PyObject* r = PyObject_Call(static_cast<PyObject*>(cb.obj), tuple.get(), nullptr);
  if (!r) {
    // Only with retry_on_type_error does a TypeError return false, with the error cleared, so the
    // caller can call again with other arguments; any other failure stays pending.
    if (retry_on_type_error && PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      return false;
    }
    throw PythonErrorPending{};
  }
  Py_DECREF(r);
  return true;
}

// The token owns a heap GilRelease; py_restore must run on the same thread, since the saved state
// is kept in thread-local storage.
void* py_release() { return new py::GilRelease(); }
void py_restore(void* token) { delete static_cast<py::GilRelease*>(token); }

}  // namespace

// The interpreter as the host of the Python-free code, installed when a module is created.
constexpr Host kPythonHost{&py_check_interrupt, &py_progress, &py_callback, &py_release, &py_restore};

namespace py {

// ---------------------------------------------------------------- errors

void set_error(ErrKind kind, const std::string& msg, ErrKind fallback) {
  // Any message containing the interrupt text becomes KeyboardInterrupt, whatever its kind, so an
  // interrupt wrapped in another error's message is still raised as Ctrl+C.
  if (msg.find(kInterruptMessage) != std::string::npos) {
    PyErr_SetString(PyExc_KeyboardInterrupt, msg.c_str());
    return;
  }
  // Default takes the mapper's fallback, so the three mappers below differ only in it.
  PyErr_SetString(exception_for(kind == ErrKind::Default ? fallback : kind), msg.c_str());
}
void map_runtime(const Error& e) { set_error(e.kind, e.what(), ErrKind::Runtime); }
void map_value(const Error& e) { set_error(e.kind, e.what(), ErrKind::Value); }
void map_os(const Error& e) { set_error(e.kind, e.what(), ErrKind::OS); }

void display_error_to_pyerr(const std::string& display_text) { PyErr_SetString(PyExc_OSError, display_text.c_str()); }

// Fetches and clears the pending error and returns "Qualname: str(value)", for example
// "ValueError: bad input". With no error pending it returns "Exception: ".
std::string take_python_error_text() {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  if (!t) return "Exception: ";
  // Normalising turns the value into an exception instance, so str() gives its message.
  PyErr_NormalizeException(&t, &v, &tb);
  std::string out = "Exception";
  Ref name = Ref::steal(PyObject_GetAttrString(t, "__qualname__"));
  const char* c = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  // If __qualname__ is missing or not text, the error is cleared and "Exception" stays as the
  // name.
  if (c)
    out = c;
  else
    PyErr_Clear();
  out += ": ";
  Ref s = v ? Ref::steal(PyObject_Str(v)) : Ref();
  Py_ssize_t n = 0;
  const char* text = s ? PyUnicode_AsUTF8AndSize(s.get(), &n) : nullptr;
  if (text) {
    out.append(text, static_cast<size_t>(n));
  } else {
    PyErr_Clear();
    out += "<exception str() failed>";
  }
  // PyErr_Fetch handed over these three references; they are released on every path after the
  // early return.
  Py_XDECREF(t);
  Py_XDECREF(v);
  Py_XDECREF(tb);
  return out;
}

namespace detail {

PyObject* handle_exception(std::exception_ptr ep, ErrorMapper mapper, CallbackErrors cb) {
  // The outer try catches anything thrown while an error is being set, and the process aborts
  // rather than let an exception cross into the interpreter.
  try {
    try {
      std::rethrow_exception(ep);
    } catch (const Error& e) {
      mapper(e);
    } catch (const PythonErrorPending&) {
      // The body claimed a Python error but none is set, so one is supplied; returning null
      // without an error set would break the interpreter's calling convention.
      if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      } else if (cb == CallbackErrors::AsRuntime && !PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
        std::string text = take_python_error_text();
        PyErr_SetString(PyExc_RuntimeError, text.c_str());
      }
    } catch (const Panic& p) {
      set_panic(p.what());
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
    } catch (const std::length_error&) {
      // A container asked for more elements than it can ever hold: a size
      // taken from the caller, too large to allocate.
      PyErr_NoMemory();
    } catch (const std::exception& e) {
      set_panic(e.what());
    } catch (...) {
      set_panic("");
    }
  } catch (...) {
    std::fputs("uncaught panic at ffi boundary\n", stderr);
    std::abort();
  }
  // Always null, so callers can return the result directly as their failure value.
  return nullptr;
}

// ---------------------------------------------------------------- matching

namespace {
// "Cls.name()" for a method and "name()" for a function, the prefix of every matching error.
std::string display_name(const FnInfo& fn) {
  std::string s;
  if (fn.cls) {
    s += fn.cls;
    s += '.';
  }
  s += fn.name;
  s += "()";
  return s;
}
}  // namespace

// Arguments come in vectorcall layout: nargs positionals, then one value per name in kwnames at
// args[nargs + k]. Errors are checked in the interpreter's order: keywords, then too many
// positionals, then missing arguments.
bool match_args(const FnInfo& fn, const ParamInfo* params, size_t n, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, PyObject** slots) {
  // Positionals beyond n are not stored, so slots never overruns; they are reported below.
  size_t npos = std::min(static_cast<size_t>(nargs), n);
  for (size_t i = 0; i < n; ++i) slots[i] = i < npos ? args[i] : nullptr;
  // Keyword errors come first, as in the interpreter.
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s keywords must be strings", display_name(fn).c_str());
        return false;
      }
      size_t found = n;
      for (size_t i = 0; i < n; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, params[i].name) == 0) {
          found = i;
          break;
        }
      }
      if (found == n) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", display_name(fn).c_str(), key);
        return false;
      }
      // The slot was already filled, by a positional argument or an earlier keyword.
      if (slots[found] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", display_name(fn).c_str(),
                     params[found].name);
        return false;
      }
      slots[found] = args[nargs + k];
    }
  }
  // Example: three parameters, one of them optional, and four positionals give "f() takes from 2
  // to 3 positional arguments but 4 were given".
  if (static_cast<size_t>(nargs) > n) {
    size_t required = 0;
    for (size_t i = 0; i < n; ++i) required += params[i].required ? 1 : 0;
    std::string msg = display_name(fn) + " takes ";
    if (required == n)
      msg += std::to_string(n);
    else
      msg += "from " + std::to_string(required) + " to " + std::to_string(n);
    msg += " positional arguments but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given";
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }
  std::vector<const char*> missing;
  for (size_t i = 0; i < n; ++i)
    if (params[i].required && slots[i] == nullptr) missing.push_back(params[i].name);
  if (!missing.empty()) {
    std::string msg = display_name(fn) + " missing " + std::to_string(missing.size()) + " required positional " +
                      (missing.size() == 1 ? "argument" : "arguments") + ": ";
    // Names are joined as 'a' and 'b' for two, and as 'a', 'b', and 'c' for three or more.
    for (size_t i = 0; i < missing.size(); ++i) {
      if (i > 0) {
        if (missing.size() == 2)
          msg += " and ";
        else if (i + 1 == missing.size())
          msg += ", and ";
        else
          msg += ", ";
      }
      msg += '\'';
      msg += missing[i];
      msg += '\'';
    }
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }
  return true;
}

void wrap_conversion_error(const char* name) {
  PyObject *t, *v, *tb;
  PyErr_Fetch(&t, &v, &tb);
  // Only TypeError gets the argument's name; any other error is put back unchanged.
  if (t != PyExc_TypeError) {
    PyErr_Restore(t, v, tb);
    return;
  }
  PyErr_NormalizeException(&t, &v, &tb);
  Ref text = Ref::steal(v ? PyObject_Str(v) : PyUnicode_FromString(""));
  if (!text) {
    Py_XDECREF(t);
    Py_XDECREF(v);
    Py_XDECREF(tb);
    return;
  }
  // Example: "argument 'seed': 'str' object cannot be integer" from the original text; the cause
  // of the original exception is carried over.
  Ref msg = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  Ref exc = msg ? Ref::steal(PyObject_CallOneArg(PyExc_TypeError, msg.get())) : Ref();
  if (exc) {
    PyObject* cause = v ? PyException_GetCause(v) : nullptr;  // new reference or null
    if (cause) PyException_SetCause(exc.get(), cause);       // steals
    PyErr_SetObject(PyExc_TypeError, exc.get());
  }
  Py_XDECREF(t);
  Py_XDECREF(v);
  Py_XDECREF(tb);
}

// ---------------------------------------------------------------- declarations

#define KP_BIND_INSTANTIATE(...) template bool convert_into<__VA_ARGS__>(PyObject*, void*, const char*, BorrowScope&);
// Explicit instantiations for the common types, compiled once here instead of in every file that
// binds them.
KP_BIND_COMMON_TYPES(KP_BIND_INSTANTIATE)
#undef KP_BIND_INSTANTIATE

void add_param(std::vector<ParamDesc>& params, const char* name, bool required, size_t offset, ConvertFn convert,
               AssignFn set_default, std::shared_ptr<const void> def, const std::string& def_text) {
  // Each function has a fixed number of argument slots, so too many parameters is a
  // registration-time Panic.
  if (params.size() >= Slots::kInline) throw Panic(std::string("too many parameters in ") + name);
  params.push_back(ParamDesc{name, required, offset, convert, set_default, std::move(def), def_text});
}

bool convert_args(const std::vector<ParamDesc>& params, const std::vector<size_t>& name_slots, const char* name,
                  PyObject** slots, void* record, BorrowScope& borrows) {
  char* base = static_cast<char*>(record);
  // Every FnName field of the record receives the function's name before any parameter is
  // converted.
  for (size_t off : name_slots) *reinterpret_cast<FnName*>(base + off) = FnName{name};
  for (size_t i = 0; i < params.size(); ++i) {
    const ParamDesc& p = params[i];
    void* member = base + p.offset;
    if (slots[i] == nullptr) {
      // An absent optional argument takes its default when there is a setter; otherwise the member
      // keeps the value the record was built with.
      if (p.set_default) p.set_default(member, p.def.get());
    } else if (!p.convert(slots[i], member, p.name, borrows)) {
      // Stops at the first failure, with that parameter's name added to a TypeError.
      wrap_conversion_error(p.name);
      return false;
    }
  }
  return true;
}

// Builds the docstring header the interpreter reads as a text signature. Example: method f with x
// and y = 2 gives "f($self, x, y=2)\n--\n\n".
std::string signature_text(const char* name, const std::vector<ParamDesc>& params, bool method) {
  std::string s = name;
  s += '(';
  if (method) s += "$self";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i > 0 || method) s += ", ";
    s += params[i].name;
    if (!params[i].required) {
      s += '=';
      s += params[i].def_text;
    }
  }
  s += ")\n--\n\n";
  return s;
}

// Only names and required flags, the part match_args needs.
std::vector<ParamInfo> param_infos(const std::vector<ParamDesc>& params) {
  std::vector<ParamInfo> v;
  for (const ParamDesc& p : params) v.push_back(ParamInfo{p.name, p.required});
  return v;
}

// ---------------------------------------------------------------- scalar conversions

bool overflow_error_range() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return false;
}

bool from_int64(PyObject* o, int64_t& out) {
  // An exact int is read directly; anything else must support __index__, so a float is refused.
  // Values outside int64 raise the interpreter's OverflowError.
  if (PyLong_CheckExact(o)) {
    long long v = PyLong_AsLongLong(o);
    // -1 is also a valid value, so only a set error marks a failure.
    if (v == -1 && PyErr_Occurred()) return false;
    out = v;
    return true;
  }
  Ref idx = Ref::steal(PyNumber_Index(o));
  if (!idx) return false;
  long long v = PyLong_AsLongLong(idx.get());
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool from_uint64(PyObject* o, uint64_t& out) {
  // The extra reference for an exact int balances the steal, so idx owns one reference on both
  // paths. A negative value raises OverflowError.
  Ref idx = Ref::steal(PyLong_CheckExact(o) ? (Py_INCREF(o), o) : PyNumber_Index(o));
  if (!idx) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(idx.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool from_double(PyObject* o, double& out) {
  if (PyFloat_CheckExact(o)) {
    out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  // Non-float objects, int among them, go through PyFloat_AsDouble, where only -1.0 together with
  // a set error marks a failure.
  double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool from_bool(PyObject* o, bool& out) {
  // Only True, False and numpy bool scalars are accepted, so 0 and 1 are refused.
  if (o == Py_True || o == Py_False) {
    out = (o == Py_True);
    return true;
  }
  if (PyArray_IsScalar(o, Bool)) {
    int t = PyObject_IsTrue(o);
    if (t < 0) return false;
    out = t != 0;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'bool'", type_name(o));
  return false;
}

bool from_string(PyObject* o, std::string& out) {
  if (!PyUnicode_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", type_name(o));
    return false;
  }
  Py_ssize_t n;
  const char* c = PyUnicode_AsUTF8AndSize(o, &n);
  if (!c) return false;
  // The length is taken from the string, so an embedded null byte is kept; path_text_ok refuses it
  // for path parameters only.
  out.assign(c, static_cast<size_t>(n));
  return true;
}

bool is_path_parameter(const char* name) {
  if (name == nullptr) return false;
  const std::string_view n(name);
  // Whole names first, then suffixes, which need at least one character before them: "out_path"
  // matches, while "_path" and "output" do not.
  for (std::string_view whole : {"path", "prefix", "bfile", "input", "inputs", "out"})
    if (n == whole) return true;
  for (std::string_view tail : {"_path", "_prefix", "_tsv"})
    if (n.size() > tail.size() && n.substr(n.size() - tail.size()) == tail) return true;
  return false;
}

bool path_text_ok(const char* name, const std::string& text) {
  if (text.find('\0') == std::string::npos || !is_path_parameter(name)) return true;
  PyErr_SetString(PyExc_ValueError, "embedded null byte");
  return false;
}

bool sequence_items(PyObject* o, Ref& fast, Py_ssize_t& n, PyObject**& items) {
  // A str is itself a sequence, so it is refused by name before the general check.
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(o)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'", type_name(o));
    return false;
  }
  fast = Ref::steal(PySequence_Fast(o, "expected a sequence"));
  if (!fast) return false;
  n = PySequence_Fast_GET_SIZE(fast.get());
  // items are borrowed from fast and stay valid only while the caller keeps fast.
  items = PySequence_Fast_ITEMS(fast.get());
  return true;
}

bool sequence_length_error(size_t expected, Py_ssize_t got) {
  PyErr_Format(PyExc_TypeError, "expected a sequence of length %zu, got length %zd", expected, got);
  return false;
}

bool from_bytes(PyObject* o, Bytes& out) {
  // bytes and bytearray are copied whole; any other sequence must hold integers from 0 to 255.
  if (PyBytes_Check(o)) {
    const auto* p = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(o));
    out.data.assign(p, p + PyBytes_GET_SIZE(o));
    return true;
  }
  if (PyByteArray_Check(o)) {
    const auto* p = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(o));
    out.data.assign(p, p + PyByteArray_GET_SIZE(o));
    return true;
  }
  Ref fast;
  Py_ssize_t n;
  PyObject** items;
  if (!sequence_items(o, fast, n, items)) return false;
  out.data.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    uint64_t v;
    if (!from_uint64(items[i], v)) return false;
    // Example: 256 gives OverflowError; a negative item already fails in from_uint64.
    if (v > 255) return overflow_error_range();
    out.data[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  }
  return true;
}

PyObject* tuple_of(PyObject** items, size_t n) {
  // Takes ownership of all n new references. If any item is null or the tuple cannot be made,
  // every non-null item is released and null is returned, so callers can pass results of fallible
  // calls straight in.
  bool ok = true;
  for (size_t i = 0; i < n; ++i) ok = ok && items[i] != nullptr;
  PyObject* t = ok ? PyTuple_New(static_cast<Py_ssize_t>(n)) : nullptr;
  if (!t) {
    for (size_t i = 0; i < n; ++i) Py_XDECREF(items[i]);
    return nullptr;
  }
  for (size_t i = 0; i < n; ++i) PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), items[i]);
  return t;
}

PyObject* string_to_py(const std::string& s) {
  // surrogateescape turns bytes that are not valid UTF-8 into lone surrogates instead of failing.
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
}

// ---------------------------------------------------------------- arrays

namespace {

int typenum_of(DType d) {
  switch (d) {
    case DType::Bool: return NPY_BOOL;
    case DType::I8: return NPY_INT8;
    case DType::U8: return NPY_UINT8;
    case DType::I16: return NPY_INT16;
    case DType::U16: return NPY_UINT16;
    case DType::I32: return NPY_INT32;
    case DType::U32: return NPY_UINT32;
    case DType::I64: return NPY_INT64;
    case DType::U64: return NPY_UINT64;
    case DType::F32: return NPY_FLOAT32;
    case DType::F64: return NPY_FLOAT64;
  }
  // Reached only for a value outside the enumeration.
  return NPY_NOTYPE;
}

const char* dtype_name(DType d) {
  switch (d) {
    case DType::Bool: return "bool";
    case DType::I8: return "int8";
    case DType::U8: return "uint8";
    case DType::I16: return "int16";
    case DType::U16: return "uint16";
    case DType::I32: return "int32";
    case DType::U32: return "uint32";
    case DType::I64: return "int64";
    case DType::U64: return "uint64";
    case DType::F32: return "float32";
    case DType::F64: return "float64";
  }
  return "?";
}

// One live borrow: the byte range [lo, hi) of an array viewed by a running call, and whether it is
// written.
struct BorrowEntry {
  uint64_t id;
  uintptr_t lo, hi;
  bool writable;
};
// Guards g_borrows, which every thread's calls share.
std::mutex g_borrow_mutex;
std::vector<BorrowEntry> g_borrows;
// Ids start at 1 and are unique for the process.
uint64_t g_next_borrow = 1;

}  // namespace

BorrowScope::~BorrowScope() {
  // Each id is removed by swapping in the last entry, so the order of entries is not kept.
  if (ids_.empty()) return;
  std::lock_guard<std::mutex> lock(g_borrow_mutex);
  for (uint64_t id : ids_) {
    for (size_t i = 0; i < g_borrows.size(); ++i) {
      if (g_borrows[i].id == id) {
        g_borrows[i] = g_borrows.back();
        g_borrows.pop_back();
        break;
      }
    }
  }
}

bool BorrowScope::acquire(const char* name, uintptr_t lo, uintptr_t hi, bool writable) {
  // An empty range claims nothing and never conflicts.
  if (lo >= hi) return true;  // no elements, nothing to share
  std::lock_guard<std::mutex> lock(g_borrow_mutex);
  for (const BorrowEntry& e : g_borrows) {
    bool overlap = lo < e.hi && e.lo < hi;
    // Overlapping read borrows may coexist; any overlap involving a writer is refused. Example: a
    // read of [100, 200) blocks a write of [150, 250), while [200, 300) touches nothing, since
    // ranges exclude hi.
    if (overlap && (writable || e.writable)) {
      std::string msg = std::string("argument '") + name + "': " +
                        (writable ? "cannot borrow the array for writing: it is already borrowed by this or another call"
                                  : "cannot borrow the array: it is borrowed for writing by this or another call");
      PyErr_SetString(PyExc_ValueError, msg.c_str());
      return false;
    }
  }
  uint64_t id = g_next_borrow++;
  g_borrows.push_back(BorrowEntry{id, lo, hi, writable});
  ids_.push_back(id);
  return true;
}

bool array_view(PyObject* obj, DType dt, int ndim, Access access, const char* name, BorrowScope& borrows,
                RawView& out) {
  // Checks run in this order: ndarray, dtype with native byte order, number of dimensions,
  // alignment, writability, strides; the first failure sets the error.
  if (!PyArray_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "expected a numpy.ndarray of %s with %d dimension%s, got '%s'", dtype_name(dt), ndim,
                 ndim == 1 ? "" : "s", type_name(obj));
    return false;
  }
  auto* a = reinterpret_cast<PyArrayObject*>(obj);
  int want = typenum_of(dt);
  int have = PyArray_TYPE(a);
  // Equal types, or types numpy counts as equivalent, such as two names for one integer width.
  bool dtype_ok = (have == want || PyArray_EquivTypenums(have, want)) && PyArray_ISNOTSWAPPED(a);
  if (!dtype_ok) {
    Ref have_str = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
    PyErr_Format(PyExc_TypeError, "expected an array of dtype %s, got %s%s", dtype_name(dt),
                 have_str ? PyUnicode_AsUTF8(have_str.get()) : "another dtype",
                 PyArray_ISNOTSWAPPED(a) ? "" : " (non-native byte order)");
    return false;
  }
  if (PyArray_NDIM(a) != ndim) {
    PyErr_Format(PyExc_TypeError, "expected an array with %d dimension%s, got %d", ndim, ndim == 1 ? "" : "s",
                 PyArray_NDIM(a));
    return false;
  }
  const npy_intp item = PyArray_ITEMSIZE(a);
  if (!PyArray_ISALIGNED(a)) {
    PyErr_SetString(PyExc_TypeError, "the array is not aligned");
    return false;
  }
  // Write always borrows for writing; WriteIfCan does so only when the array allows it, and
  // otherwise falls back to a read borrow.
  const bool writable = access == Access::Write || (access == Access::WriteIfCan && PyArray_ISWRITEABLE(a));
  out.writable = writable;
  if (writable && !PyArray_ISWRITEABLE(a)) {
    const std::string msg =
        std::string("argument '") + name + "': the array is read-only and cannot be borrowed for writing";
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    return false;
  }
  uintptr_t base = reinterpret_cast<uintptr_t>(PyArray_DATA(a));
  intptr_t lo_off = 0, hi_off = 0;
  bool empty = false;
  for (int i = 0; i < ndim; ++i) {
    npy_intp dim = PyArray_DIM(a, i);
    npy_intp stride = PyArray_STRIDE(a, i);
    // Strides are kept in elements, so a byte stride that is not a whole number of items is
    // refused.
    if (stride % item != 0) {
      PyErr_SetString(PyExc_TypeError, "the array's strides are not a multiple of its item size");
      return false;
    }
    out.shape[i] = dim;
    out.strides[i] = stride / item;
    if (dim == 0) empty = true;
    if (dim > 0) {
      // Negative strides extend the range below the data pointer. Example: 5 float32 at stride -4
      // give a span of -16, so the range is [base - 16, base + 4).
      intptr_t span = static_cast<intptr_t>(stride) * (dim - 1);
      if (span < 0)
        lo_off += span;
      else
        hi_off += span;
    }
  }
  out.data = PyArray_DATA(a);
  if (!empty) {
    // hi_off is the offset of the last element's start, so one item size is added to cover its
    // bytes.
    if (!borrows.acquire(name, static_cast<uintptr_t>(static_cast<intptr_t>(base) + lo_off),
                         static_cast<uintptr_t>(static_cast<intptr_t>(base) + hi_off + item), writable))
      return false;
  }
  return true;
}

namespace {
void free_capsule(PyObject* cap) { std::free(PyCapsule_GetPointer(cap, "kelpra.buffer")); }
}  // namespace

PyObject* array_to_py(void* data, DType dt, const std::vector<int64_t>& shape, bool fortran) {
  // Takes ownership of malloc'd data; for null data a 1-byte block is allocated so the capsule has
  // a non-null pointer. The capsule frees the buffer when the array releases it.
  Ref cap = Ref::steal(PyCapsule_New(data ? data : std::malloc(1), "kelpra.buffer", free_capsule));
  if (!cap) {
    std::free(data);
    return nullptr;
  }
  std::vector<npy_intp> dims(shape.begin(), shape.end());
  // Selects column-major (Fortran) or row-major layout for the same buffer.
  int flags = (fortran ? NPY_ARRAY_FARRAY : NPY_ARRAY_CARRAY);
  PyObject* arr = PyArray_New(&PyArray_Type, static_cast<int>(dims.size()), dims.data(), typenum_of(dt), nullptr,
                              PyCapsule_GetPointer(cap.get(), "kelpra.buffer"), 0, flags, nullptr);
  // On failure cap still owns the buffer and frees it.
  if (!arr) return nullptr;
  // cap.release() passes the capsule's reference to the array as its base.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), cap.release()) < 0) {
    Py_DECREF(arr);
    return nullptr;
  }
  return arr;
}

// ---------------------------------------------------------------- classes

PyObject* alloc_instance(PyTypeObject* type) { return type->tp_alloc(type, 0); }

void set_busy_error(const char* cls) {
  PyErr_Format(PyExc_RuntimeError, "%s object is in use by another call", cls);
}
void set_uninitialised_error(const char* cls) {
  PyErr_Format(PyExc_RuntimeError, "%s object is not initialised", cls);
}
void set_not_instance_error(PyObject* o, const char* cls) {
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", type_name(o), cls);
}

bool tuple_dict_to_vector(PyObject* args, PyObject* kwargs, std::vector<PyObject*>& vec, Ref& kwnames,
                          Py_ssize_t& nargs) {
  nargs = args ? PyTuple_GET_SIZE(args) : 0;
  vec.clear();
  for (Py_ssize_t i = 0; i < nargs; ++i) vec.push_back(PyTuple_GET_ITEM(args, i));
  if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = Ref::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!kwnames) return false;
    Py_ssize_t pos = 0, k = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_INCREF(key);
      PyTuple_SET_ITEM(kwnames.get(), k++, key);
      vec.push_back(value);
    }
  }
  return true;
}

// ---------------------------------------------------------------- docstring defaults

std::string default_text_int(long long v) { return v < 0 ? "..." : std::to_string(v); }
std::string default_text_uint(unsigned long long v) { return std::to_string(v); }

void default_out_of_range_for_the_parameter_type() {}

namespace {
// The interpreter's repr of a float from the shortest round-trip digits of `v`
// (scientific form, as std::to_chars writes it).
std::string float_repr(double v, const std::string& sci) {
  // Example: "1.5e-03" gives digits "15" and exponent -3, hence "0.0015"; "1.2345e+02" gives
  // "123.45"; "1e+05" gives "100000.0"; "1e+20" keeps the exponent form.
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp10 = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  // Zero is handled after parsing, since its exponent does not fit the rules below.
  if (v == 0.0) return "0.0";
  // Exponents from -5 to 15 are written positionally, as the interpreter's repr does; others use
  // the d.ddde±XX form with at least two exponent digits.
  if (exp10 >= -5 && exp10 < 16) {
    std::string out;
    if (exp10 < 0) {
      out = "0." + std::string(static_cast<size_t>(-exp10 - 1), '0') + digits;
    } else if (static_cast<size_t>(exp10 + 1) >= digits.size()) {
      out = digits + std::string(static_cast<size_t>(exp10 + 1) - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<size_t>(exp10 + 1)) + "." + digits.substr(static_cast<size_t>(exp10 + 1));
    }
    return out;
  }
  std::string out = digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1, std::string::npos);
  }
  char eb[16];
  std::snprintf(eb, sizeof eb, "e%c%02d", exp10 < 0 ? '-' : '+', exp10 < 0 ? -exp10 : exp10);
  return out + eb;
}
}  // namespace

std::string default_text_float(double v) {
  // Negative values, -0.0, NaN and infinity are shown as "..."; only non-negative finite defaults
  // get digits.
  if (!(v >= 0.0) || v == HUGE_VAL || std::signbit(v)) return "...";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return float_repr(v, std::string(buf, r.ptr));
}

// Shortest digits for float, so 0.1f shows as "0.1" rather than the longer digits of its double
// value.
std::string default_text_float32(float v) {
  if (!(v >= 0.0f) || v == HUGE_VALF || std::signbit(v)) return "...";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return float_repr(static_cast<double>(v), std::string(buf, r.ptr));
}

std::string default_text_str(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    // Only backslash and single quote are escaped; other characters, newlines included, are
    // written as they are.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace detail

// ---------------------------------------------------------------- results

Dict::Dict() : d_(Ref::steal(PyDict_New())) {
  if (!d_) throw PythonErrorPending{};
}
Dict& Dict::set_ref(const char* key, Ref v) {
  // A null value means its conversion already failed with an error set, so both cases throw
  // PythonErrorPending.
  if (!v || PyDict_SetItemString(d_.get(), key, v.get()) < 0) throw PythonErrorPending{};
  return *this;
}

// ---------------------------------------------------------------- dictionaries

namespace detail {

bool convert_dict(const std::string& owner, const std::vector<KeyDesc>& keys, PyObject* dict, void* record,
                  DictScope& scope) {
  // Keys are looked up by name, so keys not described are ignored; an absent key fails only when
  // Required. Example: "Owner missing required key 'x'".
  if (!PyDict_Check(dict)) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'dict'", type_name(dict));
    return false;
  }
  char* base = static_cast<char*>(record);
  for (const KeyDesc& k : keys) {
    PyObject* v = PyDict_GetItemString(dict, k.name);  // borrowed
    if (!v) {
      if (k.rule != KeyRule::Required) continue;
      PyErr_Format(PyExc_ValueError, "%s missing required key '%s'", owner.c_str(), k.name);
      return false;
    }
    // The struct may view the value's memory: keep it alive with the scope.
    scope.held.push_back(Ref::borrow(v));
    // Unlike convert_args, a failure here is not prefixed with the key's name.
    if (!k.convert(v, base + k.offset, k.name, scope.borrows)) return false;
  }
  return true;
}

}  // namespace detail

// ---------------------------------------------------------------- module creation

namespace {

bool add_member(PyObject* module, const char* name, PyObject* value) {
  // Creates __all__ as an empty list when the module has none, then appends each name before
  // setting the attribute.
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    PyErr_Clear();
    all = PyList_New(0);
    if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_XDECREF(all);
      return false;
    }
  }
  Ref all_ref = Ref::steal(all);
  Ref name_obj = Ref::steal(PyUnicode_FromString(name));
  if (!name_obj || PyList_Append(all, name_obj.get()) < 0) {
    PyErr_Clear();
    set_panic("could not append __name__ to __all__");
    return false;
  }
  return PyObject_SetAttrString(module, name, value) == 0;
}

PyObject* build_type(const ClassEntry& e, PyObject* modname) {
  // The method and attribute tables must outlive the type: kept for the process.
  auto* methods = new PyMethodDef[e.methods.size() + 1];
  for (size_t i = 0; i < e.methods.size(); ++i) methods[i] = e.methods[i];
  methods[e.methods.size()] = PyMethodDef{nullptr, nullptr, 0, nullptr};
  auto* getset = new PyGetSetDef[e.getset.size() + 1];
  for (size_t i = 0; i < e.getset.size(); ++i) getset[i] = e.getset[i];
  getset[e.getset.size()] = PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr};
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(e.tp_dealloc)});
  slots.push_back({Py_tp_methods, methods});
  slots.push_back({Py_tp_getset, getset});
  // The doc pointer comes from e, so the class entry must outlive the type.
  slots.push_back({Py_tp_doc, const_cast<char*>(e.doc.c_str())});
  unsigned flags = Py_TPFLAGS_DEFAULT;
  if (e.tp_new)
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(e.tp_new)});
  else
    flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  slots.push_back({0, nullptr});
  // Built under "<module>.<name>" so that __module__ is the module's name;
  // the type's own name is then the class name alone.
  std::string qualified = std::string(PyUnicode_AsUTF8(modname)) + "." + e.name;
  PyType_Spec type_spec{qualified.c_str(), static_cast<int>(e.basic_size), 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (!type) return nullptr;
  // Set after creation, so the type's name is the bare class name; e.name must therefore live as
  // long as the type.
  reinterpret_cast<PyTypeObject*>(type)->tp_name = e.name;
  return type;
}

bool add_module_members(PyObject* module, const ModuleSpec& members) {
  Ref modname = Ref::steal(PyUnicode_FromString(members.name));
  if (!modname) return false;
  for (size_t i = 0; i < members.n_classes; ++i) {
    const ClassEntry& e = *members.classes[i];
    // A type already built and stored in type_slot is reused with a new reference instead of being
    // built again.
    PyObject* type = e.type_slot && *e.type_slot ? (Py_INCREF(*e.type_slot), reinterpret_cast<PyObject*>(*e.type_slot))
                                                  : build_type(e, modname.get());
    if (!type) return false;
    if (e.type_slot && !*e.type_slot) {
      // The extra reference keeps the type stored in the slot alive after t is released.
      Py_INCREF(type);  // the class table keeps one reference for the process
      *e.type_slot = reinterpret_cast<PyTypeObject*>(type);
    }
    Ref t = Ref::steal(type);
    if (!add_member(module, e.name, type)) return false;
  }
  for (size_t i = 0; i < members.n_functions; ++i) {
    PyMethodDef* def = const_cast<PyMethodDef*>(&members.functions[i]->def);
    // Functions are bound with the module as self and named by the module's name; the name for
    // __all__ is read back from the function object.
    Ref fn = Ref::steal(PyCFunction_NewEx(def, module, modname.get()));
    if (!fn) return false;
    Ref name = Ref::steal(PyObject_GetAttrString(fn.get(), "__name__"));
    if (!name) return false;
    const char* n = PyUnicode_AsUTF8(name.get());
    if (!n || !add_member(module, n, fn.get())) return false;
  }
  return true;
}

// Serialises module creation across threads.
std::mutex g_init_mutex;

std::vector<const FnEntry*>& function_registry() {
  // Function-local statics exist before their first use, so registration from other files' static
  // initialisers works whatever order those run in.
  static std::vector<const FnEntry*> v;
  return v;
}
std::vector<const ClassEntry*>& class_registry() {
  static std::vector<const ClassEntry*> v;
  return v;
}

}  // namespace

bool register_function(const FnEntry* f) {
  function_registry().push_back(f);
  return true;
}
bool register_class(const ClassEntry* c) {
  class_registry().push_back(c);
  return true;
}
const std::vector<const FnEntry*>& registered_functions() { return function_registry(); }
const std::vector<const ClassEntry*>& registered_classes() { return class_registry(); }

PyObject* init_module(const ModuleSpec& members, PyModuleDef& def, int64_t& interpreter_id, PyObject*& cell) {
  // The host is installed before anything else, so the Python-free code reaches the interpreter
  // through these hooks.
  set_host(&kPythonHost);
  PyInterpreterState* st = PyInterpreterState_Get();
  int64_t id = PyInterpreterState_GetID(st);
  if (id == -1) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return nullptr;
  }
  std::atomic_ref<int64_t> interp(interpreter_id);
  int64_t expected = -1;
  // The first import records its interpreter's id; later imports pass only with the same id.
  if (!interp.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_Format(PyExc_ImportError, "%s cannot be imported in a subinterpreter: it supports the main interpreter only",
                 members.name);
    return nullptr;
  }
  // A thread that finds the initialisation under way waits without the lock.
  if (!g_init_mutex.try_lock()) {
    // Waiting without the interpreter lock lets the initialising thread, which may need that lock,
    // finish.
    Py_BEGIN_ALLOW_THREADS g_init_mutex.lock();
    Py_END_ALLOW_THREADS
  }
  std::lock_guard<std::mutex> hold(g_init_mutex, std::adopt_lock);
  // Later imports return the stored module with a new reference.
  if (cell) {
    Py_INCREF(cell);
    return cell;
  }
  // Loads numpy's C API only once per process.
  if (PyArray_API == nullptr && _import_array() < 0) return nullptr;
  Ref module = Ref::steal(PyModule_Create(&def));
  if (!module) return nullptr;
  if (!g_panic_type) {
    std::string qual = std::string(members.name) + ".PanicException";
    // BaseException, so an except Exception clause does not catch native failures.
    g_panic_type = PyErr_NewExceptionWithDoc(qual.c_str(),
                                             "An internal failure of the native code. Derived from BaseException so "
                                             "that `except Exception` does not swallow it.",
                                             PyExc_BaseException, nullptr);
    if (!g_panic_type) return nullptr;
  }
  // PyModule_AddObject steals the reference only on success, so one is added first and given back
  // on failure.
  Py_INCREF(g_panic_type);
  if (PyModule_AddObject(module.get(), "PanicException", g_panic_type) < 0) {
    Py_DECREF(g_panic_type);
    return nullptr;
  }
  // On failure module is released and cell stays null, so a later import starts again.
  if (!add_module_members(module.get(), members)) return nullptr;
  cell = module.get();
  Py_INCREF(cell);  // held for the life of the process
  return module.release();
}

}  // namespace py
}  // namespace kp
