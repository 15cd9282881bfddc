// The binding layer: one declaration per Python function, method or class.
//
//   const auto kPopcount = py::function(
//       py::sig("popcount", py::arg<py::ArrayRef<uint64_t, 1>>("words")),
//       [](py::ArrayRef<uint64_t, 1> w) -> uint64_t { return popcount_body(w); });
//   KP_EXPORT_FUNCTION(fn_popcount, kPopcount);
//
// The signature gives argument matching (the interpreter's wording), defaults,
// the text-signature docstring "name(a, b=0.02, c=None)\n--\n\n" and the
// conversion of each argument to its C++ type. The body is plain C++: it gets
// the converted values, returns a C++ value (converted back by ToPy) and
// reports failures by throwing kp::Error (mapped to the function's exception
// kind), kp::Panic (KP_CHECK) or std::bad_alloc. By default the body runs with
// the interpreter lock released; Progress and check_interrupt take it back for
// the moment they need it. Only entry files (*_py.cpp) include this header.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "io/site.hpp"
#include "core/values.hpp"

namespace kp::py {

using kp::ArrayMut;
using kp::ArrayRef;
using kp::ArrayView;
using kp::Callable;
using kp::OwnedArray;

// ---------------------------------------------------------------- references

// An owned reference.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) { return Ref(p); }
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// A Python object argument, borrowed for the call. Bodies that take one must
// hold the interpreter lock (gil(Gil::Hold)).
struct Object {
  PyObject* ptr = nullptr;
};

// A byte row: a bytes or bytearray object taken byte for byte, or a sequence
// of integers 0..255 (others raise OverflowError).
struct Bytes {
  std::vector<uint8_t> data;
};

// Thrown by entry-level code (lock held) after setting a Python exception.
using kp::PythonErrorPending;
[[noreturn]] inline void throw_python_error() { throw PythonErrorPending{}; }

// ---------------------------------------------------------------- lock scopes

// Releases the interpreter lock for its lifetime (the calling thread must hold
// it). Progress and check_interrupt reacquire it through the saved state.
class GilRelease {
 public:
  GilRelease();
  ~GilRelease();
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* saved_;
  PyThreadState* outer_;
};

// Holds the interpreter lock for its lifetime on a thread that released it
// through GilRelease (a no-op when the lock is already held).
class GilReacquire {
 public:
  GilReacquire();
  ~GilReacquire();
  GilReacquire(const GilReacquire&) = delete;
  GilReacquire& operator=(const GilReacquire&) = delete;

 private:
  PyThreadState* saved_;
};

// ---------------------------------------------------------------- errors

// Sets the Python exception for a body's failure. Every mapper sends a message
// containing "Interrupted by user (Ctrl+C)." to KeyboardInterrupt, an explicit
// kind to that kind, and Default to its own kind.
using ErrorMapper = void (*)(const Error&);
void map_runtime(const Error& e);  // Default -> RuntimeError
void map_value(const Error& e);    // Default -> ValueError
void map_os(const Error& e);       // Default -> OSError
void set_error(ErrKind kind, const std::string& msg, ErrKind fallback);

// The current Python exception as "TypeName: text" (cleared); the type's
// qualified name, and "<exception str() failed>" when its text can't be had.
std::string take_python_error_text();

// How an exception raised by a progress callback (or a non-KeyboardInterrupt
// exception from the signal check) leaves the call.
enum class CallbackErrors {
  Propagate,     // unchanged
  AsRuntime,     // RuntimeError "TypeName: text"
};

// OSError with the display text of an I/O failure.
void display_error_to_pyerr(const std::string& display_text);

// The panic exception type of the module being initialised / running.
PyObject* panic_type();

// ---------------------------------------------------------------- parameters

template <class T>
struct Param {
  const char* name;
  bool required;
  T def;
  const char* def_text;  // docstring text of the default; null: derived from `def`
};

// Required parameter.
template <class T>
Param<T> arg(const char* name) {
  return Param<T>{name, true, T{}, nullptr};
}
// Parameter with a default value. `text` overrides the docstring literal
// (negative numbers and expressions are written "..." automatically).
template <class T, class D>
Param<T> arg(const char* name, D def, const char* text = nullptr) {
  return Param<T>{name, false, T(def), text};
}
// Parameter whose default is None; None passed explicitly counts as absent.
// A Callable stays a Callable (empty when absent or None).
template <class T>
auto opt(const char* name) {
  if constexpr (std::is_same_v<T, Callable>)
    return Param<Callable>{name, false, Callable{}, "None"};
  else
    return Param<std::optional<T>>{name, false, std::nullopt, "None"};
}

template <class... P>
struct Sig {
  const char* name;
  std::tuple<Param<P>...> params;
  static constexpr size_t size = sizeof...(P);
};

template <class... P>
Sig<P...> sig(const char* name, Param<P>... ps) {
  return Sig<P...>{name, std::tuple<Param<P>...>(ps...)};
}

// ---------------------------------------------------------------- conversions

// Type tags for NumPy dtypes (resolved in the binding layer's source).
enum class DType { Bool, I8, U8, I16, U16, I32, U32, I64, U64, F32, F64 };
template <class T> constexpr DType dtype_of();
template <> constexpr DType dtype_of<bool>() { return DType::Bool; }
template <> constexpr DType dtype_of<int8_t>() { return DType::I8; }
template <> constexpr DType dtype_of<uint8_t>() { return DType::U8; }
template <> constexpr DType dtype_of<int16_t>() { return DType::I16; }
template <> constexpr DType dtype_of<uint16_t>() { return DType::U16; }
template <> constexpr DType dtype_of<int32_t>() { return DType::I32; }
template <> constexpr DType dtype_of<uint32_t>() { return DType::U32; }
template <> constexpr DType dtype_of<int64_t>() { return DType::I64; }
template <> constexpr DType dtype_of<uint64_t>() { return DType::U64; }
template <> constexpr DType dtype_of<float>() { return DType::F32; }
template <> constexpr DType dtype_of<double>() { return DType::F64; }

namespace detail {

// Per-call record of borrowed array memory; released when the call returns.
class BorrowScope {
 public:
  BorrowScope() = default;
  ~BorrowScope();
  BorrowScope(const BorrowScope&) = delete;
  BorrowScope& operator=(const BorrowScope&) = delete;
  // False with the panic exception set when the range conflicts with a
  // writable borrow (or, for a writable borrow, with any borrow).
  bool acquire(const char* name, uintptr_t lo, uintptr_t hi, bool writable);

 private:
  std::vector<uint64_t> ids_;
};

struct RawView {
  void* data;
  int64_t shape[3];
  int64_t strides[3];  // in elements
};
// Array argument check: ndarray, dtype, dimension count, alignment, and for
// writable views the writeable flag and the borrow registry. False with a
// Python exception set.
bool array_view(PyObject* obj, DType dt, int ndim, bool writable, const char* name, BorrowScope& borrows,
                RawView& out);

bool from_int64(PyObject* o, int64_t& out);
bool from_uint64(PyObject* o, uint64_t& out);
bool from_double(PyObject* o, double& out);
bool from_bool(PyObject* o, bool& out);
bool from_string(PyObject* o, std::string& out);
bool from_bytes(PyObject* o, Bytes& out);
bool from_site(PyObject* o, SiteRecord& out);
// Sequence of items (a str is refused). Sets `fast` to a PySequence_Fast result.
bool sequence_items(PyObject* o, Ref& fast, Py_ssize_t& n, PyObject**& items);
bool overflow_error_range();

PyObject* array_to_py(void* data, DType dt, const std::vector<int64_t>& shape, bool fortran);
PyObject* string_to_py(const std::string& s);
PyObject* site_to_py(SiteRecord&& s);  // moves the record into a new SiteInfo

}  // namespace detail

// FromPy<T>::convert(obj, out, name, borrows) -> bool (false: Python error set).
template <class T, class Enable = void>
struct FromPy;

template <class T>
struct FromPy<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static bool convert(PyObject* o, T& out, const char*, detail::BorrowScope&) {
    if constexpr (std::is_signed_v<T>) {
      int64_t v;
      if (!detail::from_int64(o, v)) return false;
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<int64_t>(std::numeric_limits<T>::max()))
        return detail::overflow_error_range();
      out = static_cast<T>(v);
    } else {
      uint64_t v;
      if (!detail::from_uint64(o, v)) return false;
      if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return detail::overflow_error_range();
      out = static_cast<T>(v);
    }
    return true;
  }
};
template <>
struct FromPy<bool> {
  static bool convert(PyObject* o, bool& out, const char*, detail::BorrowScope&) { return detail::from_bool(o, out); }
};
template <>
struct FromPy<double> {
  static bool convert(PyObject* o, double& out, const char*, detail::BorrowScope&) {
    return detail::from_double(o, out);
  }
};
template <>
struct FromPy<float> {
  static bool convert(PyObject* o, float& out, const char*, detail::BorrowScope&) {
    double d;
    if (!detail::from_double(o, d)) return false;
    out = static_cast<float>(d);
    return true;
  }
};
template <>
struct FromPy<std::string> {
  static bool convert(PyObject* o, std::string& out, const char*, detail::BorrowScope&) {
    return detail::from_string(o, out);
  }
};
template <>
struct FromPy<Bytes> {
  static bool convert(PyObject* o, Bytes& out, const char*, detail::BorrowScope&) { return detail::from_bytes(o, out); }
};
template <>
struct FromPy<SiteRecord> {
  static bool convert(PyObject* o, SiteRecord& out, const char*, detail::BorrowScope&) {
    return detail::from_site(o, out);
  }
};
template <>
struct FromPy<Object> {
  static bool convert(PyObject* o, Object& out, const char*, detail::BorrowScope&) {
    out.ptr = o;
    return true;
  }
};
template <>
struct FromPy<Callable> {
  static bool convert(PyObject* o, Callable& out, const char*, detail::BorrowScope&) {
    out.obj = (o == Py_None) ? nullptr : o;
    return true;
  }
};
template <class T>
struct FromPy<std::optional<T>> {
  static bool convert(PyObject* o, std::optional<T>& out, const char* name, detail::BorrowScope& b) {
    if (o == Py_None) {
      out.reset();
      return true;
    }
    T v{};
    if (!FromPy<T>::convert(o, v, name, b)) return false;
    out = std::move(v);
    return true;
  }
};
template <class T>
struct FromPy<std::vector<T>> {
  static bool convert(PyObject* o, std::vector<T>& out, const char* name, detail::BorrowScope& b) {
    Ref fast;
    Py_ssize_t n;
    PyObject** items;
    if (!detail::sequence_items(o, fast, n, items)) return false;
    out.clear();
    out.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      T v{};
      if (!FromPy<T>::convert(items[i], v, name, b)) return false;
      out.push_back(std::move(v));
    }
    return true;
  }
};
template <class... T>
struct FromPy<std::tuple<T...>> {
  static bool convert(PyObject* o, std::tuple<T...>& out, const char* name, detail::BorrowScope& b) {
    Ref fast;
    Py_ssize_t n;
    PyObject** items;
    if (!detail::sequence_items(o, fast, n, items)) return false;
    if (n != static_cast<Py_ssize_t>(sizeof...(T))) {
      PyErr_Format(PyExc_TypeError, "expected a sequence of length %zu, got length %zd", sizeof...(T), n);
      return false;
    }
    return unpack(items, out, name, b, std::index_sequence_for<T...>{});
  }
  template <size_t... I>
  static bool unpack(PyObject** items, std::tuple<T...>& out, const char* name, detail::BorrowScope& b,
                     std::index_sequence<I...>) {
    return (FromPy<std::tuple_element_t<I, std::tuple<T...>>>::convert(items[I], std::get<I>(out), name, b) && ...);
  }
};
template <class T, int N>
struct FromPy<ArrayView<T, N>> {
  static bool convert(PyObject* o, ArrayView<T, N>& out, const char* name, detail::BorrowScope& b) {
    detail::RawView raw;
    if (!detail::array_view(o, dtype_of<std::remove_const_t<T>>(), N, !std::is_const_v<T>, name, b, raw))
      return false;
    out.data = static_cast<T*>(raw.data);
    for (int i = 0; i < N; ++i) {
      out.shape[i] = raw.shape[i];
      out.strides[i] = raw.strides[i];
    }
    return true;
  }
};

// ToPy<T>::convert(value) -> new reference or null with a Python error set.
template <class T, class Enable = void>
struct ToPy;

template <class T>
struct ToPy<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static PyObject* convert(T v) {
    if constexpr (std::is_signed_v<T>)
      return PyLong_FromLongLong(static_cast<long long>(v));
    else
      return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
  }
};
template <>
struct ToPy<bool> {
  static PyObject* convert(bool v) { return PyBool_FromLong(v); }
};
template <>
struct ToPy<double> {
  static PyObject* convert(double v) { return PyFloat_FromDouble(v); }
};
template <>
struct ToPy<float> {
  static PyObject* convert(float v) { return PyFloat_FromDouble(v); }
};
template <>
struct ToPy<std::string> {
  static PyObject* convert(const std::string& v) { return detail::string_to_py(v); }
};
template <>
struct ToPy<SiteRecord> {
  static PyObject* convert(const SiteRecord& v) { return detail::site_to_py(SiteRecord(v)); }
  static PyObject* convert(SiteRecord&& v) { return detail::site_to_py(std::move(v)); }
};
template <>
struct ToPy<Ref> {
  static PyObject* convert(Ref v) {
    if (!v) Py_RETURN_NONE;
    return v.release();
  }
};
template <>
struct ToPy<Bytes> {
  static PyObject* convert(const Bytes& v) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data.data()), static_cast<Py_ssize_t>(v.data.size()));
  }
};
template <>
struct ToPy<std::nullopt_t> {
  static PyObject* convert(std::nullopt_t) { Py_RETURN_NONE; }
};
template <class T>
struct ToPy<std::optional<T>> {
  static PyObject* convert(std::optional<T> v) {
    if (!v) Py_RETURN_NONE;
    return ToPy<T>::convert(std::move(*v));
  }
};
template <class T>
struct ToPy<OwnedArray<T>> {
  static PyObject* convert(OwnedArray<T>& v) {
    std::vector<int64_t> shape = v.shape();
    bool fortran = v.fortran();
    return detail::array_to_py(v.release(), dtype_of<T>(), shape, fortran);
  }
  static PyObject* convert(OwnedArray<T>&& v) { return convert(v); }
};
template <class T>
struct ToPy<std::vector<T>> {
  static PyObject* convert(std::vector<T> v) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < v.size(); ++i) {
      PyObject* item = ToPy<T>::convert(std::move(v[i]));
      if (!item) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
  }
};
template <class... T>
struct ToPy<std::tuple<T...>> {
  static PyObject* convert(std::tuple<T...> v) { return build(v, std::index_sequence_for<T...>{}); }
  template <size_t... I>
  static PyObject* build(std::tuple<T...>& v, std::index_sequence<I...>) {
    PyObject* items[sizeof...(T) ? sizeof...(T) : 1] = {ToPy<std::decay_t<T>>::convert(std::move(std::get<I>(v)))...};
    bool ok = true;
    for (size_t i = 0; i < sizeof...(T); ++i) ok = ok && items[i] != nullptr;
    if (!ok) {
      for (size_t i = 0; i < sizeof...(T); ++i) Py_XDECREF(items[i]);
      return nullptr;
    }
    PyObject* t = PyTuple_New(sizeof...(T));
    if (!t) {
      for (size_t i = 0; i < sizeof...(T); ++i) Py_DECREF(items[i]);
      return nullptr;
    }
    for (size_t i = 0; i < sizeof...(T); ++i) PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), items[i]);
    return t;
  }
};
template <class A, class B>
struct ToPy<std::pair<A, B>> {
  static PyObject* convert(std::pair<A, B> v) {
    return ToPy<std::tuple<A, B>>::convert(std::tuple<A, B>(std::move(v.first), std::move(v.second)));
  }
};

template <class T>
PyObject* to_py(T&& v) {
  return ToPy<std::decay_t<T>>::convert(std::forward<T>(v));
}

// A dict result built by entry-level code (lock held).
class Dict {
 public:
  Dict();
  template <class T>
  Dict& set(const char* key, T&& v) {
    return set_ref(key, Ref::steal(to_py(std::forward<T>(v))));
  }
  Dict& set_ref(const char* key, Ref v);
  Ref take() { return std::move(d_); }

 private:
  Ref d_;
};

// ---------------------------------------------------------------- functions

enum class Gil { Release, Hold };

namespace detail {

struct ParamInfo {
  const char* name;
  bool required;
};
struct FnInfo {
  const char* cls;   // class name for methods, or null
  const char* name;  // function / method name ("__new__" for constructors)
};
// Argument matching; false with TypeError set. `slots` receives borrowed
// references (null where the parameter takes its default).
bool match_args(const FnInfo& fn, const ParamInfo* params, size_t n, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, PyObject** slots);
// Replaces a pending exact TypeError by "argument '{name}': {msg}".
void wrap_conversion_error(const char* name);
// Runs body-side code: maps C++ exceptions to Python ones. Returns null on error.
PyObject* handle_exception(std::exception_ptr ep, ErrorMapper mapper, CallbackErrors cb);

std::string default_text_int(long long v);
std::string default_text_uint(unsigned long long v);
std::string default_text_float(double v);
std::string default_text_str(const std::string& v);

template <class T>
std::string default_text(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return v ? "True" : "False";
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
    return default_text_int(v);
  else if constexpr (std::is_integral_v<T>)
    return default_text_uint(v);
  else if constexpr (std::is_floating_point_v<T>)
    return default_text_float(static_cast<double>(v));
  else if constexpr (std::is_same_v<T, std::string>)
    return default_text_str(v);
  else if constexpr (std::is_same_v<T, Callable>)
    return v.obj ? "..." : "None";
  else
    return "...";
}
template <class T>
std::string default_text(const std::optional<T>& v) {
  return v ? default_text(*v) : "None";
}

template <class... P>
std::string signature_text(const char* name, const std::tuple<Param<P>...>& params, bool method) {
  std::string s = name;
  s += '(';
  bool first = true;
  if (method) {
    s += "$self";
    first = false;
  }
  std::apply(
      [&](const auto&... p) {
        [[maybe_unused]] auto one = [&](const auto& q) {
          if (!first) s += ", ";
          first = false;
          s += q.name;
          if (!q.required) {
            s += '=';
            s += q.def_text ? std::string(q.def_text) : default_text(q.def);
          }
        };
        (one(p), ...);
      },
      params);
  s += ")\n--\n\n";
  return s;
}

template <class... P>
std::vector<ParamInfo> param_infos(const std::tuple<Param<P>...>& params) {
  std::vector<ParamInfo> v;
  std::apply([&](const auto&... p) { (v.push_back(ParamInfo{p.name, p.required}), ...); }, params);
  return v;
}

template <class... P, size_t... I>
bool convert_params(const std::tuple<Param<P>...>& params, PyObject** slots, std::tuple<P...>& out,
                    BorrowScope& borrows, std::index_sequence<I...>) {
  [[maybe_unused]] auto one = [&](const auto& param, auto& value, PyObject* slot) -> bool {
    using V = std::decay_t<decltype(value)>;
    if (slot == nullptr) {
      value = param.def;
      return true;
    }
    if (!FromPy<V>::convert(slot, value, param.name, borrows)) {
      wrap_conversion_error(param.name);
      return false;
    }
    return true;
  };
  return (one(std::get<I>(params), std::get<I>(out), slots[I]) && ...);
}

template <class R>
PyObject* result_to_py(R&& r) {
  return to_py(std::forward<R>(r));
}

// Calls body(prefix..., values...) with or without the lock and converts the result.
template <class Body, class Prefix, class... P>
PyObject* run_body(const Body& body, Gil gil, Prefix&& prefix, std::tuple<P...>& values) {
  auto call = [&]() -> decltype(auto) {
    return std::apply([&](auto&... v) -> decltype(auto) { return std::apply([&](auto&... pre) -> decltype(auto) { return body(pre..., std::move(v)...); }, prefix); }, values);
  };
  using R = decltype(call());
  if constexpr (std::is_void_v<R>) {
    if (gil == Gil::Release) {
      GilRelease g;
      call();
    } else {
      call();
    }
    Py_RETURN_NONE;
  } else {
    std::optional<std::decay_t<R>> result;
    if (gil == Gil::Release) {
      GilRelease g;
      result.emplace(call());
    } else {
      result.emplace(call());
    }
    return result_to_py(std::move(*result));
  }
}

template <class... P>
std::tuple<P...> make_values(const std::tuple<Param<P>...>&) {
  return std::tuple<P...>{};
}

// Converts the matched arguments, runs the body and maps its failures.
template <class S, class Body, class Prefix>
PyObject* call_converted(const S& sig, PyObject** slots, Gil gil, ErrorMapper mapper, CallbackErrors cb,
                         const Body& body, Prefix&& prefix) {
  try {
    BorrowScope borrows;
    auto values = make_values(sig.params);
    if (!convert_params(sig.params, slots, values, borrows, std::make_index_sequence<S::size>{})) return nullptr;
    return run_body(body, gil, std::forward<Prefix>(prefix), values);
  } catch (...) {
    return handle_exception(std::current_exception(), mapper, cb);
  }
}

}  // namespace detail

template <class S, class B>
struct Function {
  S sig;
  B body;
  Gil gil = Gil::Release;
  ErrorMapper mapper = map_runtime;
  CallbackErrors callback_errors = CallbackErrors::Propagate;
  const char* prose = nullptr;
  std::string doc;
  std::vector<detail::ParamInfo> infos;

  Function(S s, B b) : sig(std::move(s)), body(std::move(b)) { finish(); }
  // Options (chainable on a temporary).
  Function hold_gil() && {
    gil = Gil::Hold;
    return std::move(*this);
  }
  Function errors(ErrorMapper m) && {
    mapper = m;
    return std::move(*this);
  }
  Function callback_errors_as_runtime() && {
    callback_errors = CallbackErrors::AsRuntime;
    return std::move(*this);
  }
  Function with_prose(const char* text) && {
    prose = text;
    finish();
    return std::move(*this);
  }

  void finish() {
    doc = detail::signature_text(sig.name, sig.params, false);
    if (prose) doc += prose;
    infos = detail::param_infos(sig.params);
  }

  PyObject* invoke(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
    constexpr size_t N = S::size;
    PyObject* slots[N ? N : 1] = {};
    detail::FnInfo fi{nullptr, sig.name};
    if (!detail::match_args(fi, infos.data(), N, args, nargs, kwnames, slots)) return nullptr;
    return call_with(slots, std::tuple<>{});
  }

  template <class Prefix>
  PyObject* call_with(PyObject** slots, Prefix&& prefix) const {
    return detail::call_converted(sig, slots, gil, mapper, callback_errors, body, std::forward<Prefix>(prefix));
  }

};

template <class S, class B>
Function<S, B> function(S s, B b) {
  return Function<S, B>(std::move(s), std::move(b));
}

struct FnEntry {
  PyMethodDef def;
};

template <const auto& F>
PyObject* fastcall_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return F.invoke(args, nargs, kwnames);
}
template <const auto& F>
PyObject* noargs_entry(PyObject*, PyObject*) {
  return F.invoke(nullptr, 0, nullptr);
}

template <const auto& F>
FnEntry export_function() {
  if constexpr (std::decay_t<decltype(F.sig)>::size == 0) {
    return FnEntry{{F.sig.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&noargs_entry<F>)),
                    METH_NOARGS, F.doc.c_str()}};
  } else {
    return FnEntry{{F.sig.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<F>)),
                    METH_FASTCALL | METH_KEYWORDS, F.doc.c_str()}};
  }
}

// ---------------------------------------------------------------- classes

namespace detail {

// The Python object that holds one native value.
template <class T>
struct Box {
  PyObject_HEAD
  alignas(T) unsigned char storage[sizeof(T)];
  bool constructed;
  bool busy;
  T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

PyObject* alloc_instance(PyTypeObject* type);
// "{Class} object is busy in another call" as RuntimeError.
void set_busy_error(const char* cls);
void set_uninitialised_error(const char* cls);

}  // namespace detail

// Per native type: its Python type object (set at registration) and name.
template <class T>
struct ClassInfo {
  static inline PyTypeObject* type = nullptr;
  static inline const char* name = "?";
};

// Wraps a native value into a new instance of its registered class.
template <class T>
PyObject* wrap_instance(T&& value) {
  using U = std::decay_t<T>;
  PyTypeObject* type = ClassInfo<U>::type;
  if (!type) {
    PyErr_SetString(PyExc_SystemError, "class is not registered");
    return nullptr;
  }
  PyObject* o = detail::alloc_instance(type);
  if (!o) return nullptr;
  auto* box = reinterpret_cast<detail::Box<U>*>(o);
  try {
    new (box->storage) U(std::forward<T>(value));
  } catch (...) {
    Py_DECREF(o);
    return detail::handle_exception(std::current_exception(), map_runtime, CallbackErrors::Propagate);
  }
  box->constructed = true;
  return o;
}

// Marks an instance busy for the duration of a method call.
template <class T>
class BusyGuard {
 public:
  explicit BusyGuard(detail::Box<T>* b) : b_(b) { b_->busy = true; }
  ~BusyGuard() { b_->busy = false; }

 private:
  detail::Box<T>* b_;
};

// A constructor: body(args...) -> T.
template <class T, class S, class B>
struct Ctor : Function<S, B> {
  using Function<S, B>::Function;
  PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) const;
};
template <class T, class S, class B>
Ctor<T, S, B> ctor(S s, B b) {
  Ctor<T, S, B> c(std::move(s), std::move(b));
  c.gil = Gil::Hold;
  return c;
}

// A method: body(T& self, args...) -> R. Runs with the lock held unless
// release_gil() is given.
template <class T, class S, class B>
struct Method : Function<S, B> {
  Method(S s, B b) : Function<S, B>(std::move(s), std::move(b)) {
    this->gil = Gil::Hold;
    this->doc = detail::signature_text(this->sig.name, this->sig.params, true);
  }
  Method release_gil() && {
    this->gil = Gil::Release;
    return std::move(*this);
  }
  Method errors(ErrorMapper m) && {
    this->mapper = m;
    return std::move(*this);
  }
  PyObject* invoke_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
    constexpr size_t N = S::size;
    auto* box = reinterpret_cast<detail::Box<T>*>(self);
    if (!box->constructed) {
      detail::set_uninitialised_error(ClassInfo<T>::name);
      return nullptr;
    }
    PyObject* slots[N ? N : 1] = {};
    detail::FnInfo fi{ClassInfo<T>::name, this->sig.name};
    if (!detail::match_args(fi, this->infos.data(), N, args, nargs, kwnames, slots)) return nullptr;
    if (box->busy) {
      detail::set_busy_error(ClassInfo<T>::name);
      return nullptr;
    }
    BusyGuard<T> guard(box);
    return this->call_with(slots, std::tuple<T&>(box->value()));
  }
};
template <class T, class S, class B>
Method<T, S, B> method(S s, B b) {
  return Method<T, S, B>(std::move(s), std::move(b));
}

template <const auto& M>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return M.invoke_method(self, args, nargs, kwnames);
}

template <const auto& C>
PyObject* ctor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return C.construct(type, args, kwargs);
}

namespace detail {
// Turns (args tuple, kwargs dict) into a vector call; false with an error set.
bool tuple_dict_to_vector(PyObject* args, PyObject* kwargs, std::vector<PyObject*>& vec, Ref& kwnames,
                          Py_ssize_t& nargs);
}  // namespace detail

template <class T, class S, class B>
PyObject* Ctor<T, S, B>::construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) const {
  std::vector<PyObject*> vec;
  Ref kwnames;
  Py_ssize_t nargs = 0;
  if (!detail::tuple_dict_to_vector(args, kwargs, vec, kwnames, nargs)) return nullptr;
  constexpr size_t N = S::size;
  PyObject* slots[N ? N : 1] = {};
  detail::FnInfo fi{ClassInfo<T>::name, "__new__"};
  if (!detail::match_args(fi, this->infos.data(), N, vec.data(), nargs, kwnames.get(), slots)) return nullptr;
  PyObject* self = detail::alloc_instance(type);
  if (!self) return nullptr;
  auto* box = reinterpret_cast<detail::Box<T>*>(self);
  // The body's value is placed straight into the instance.
  auto body_into = [&](auto&&... a) -> bool {
    new (box->storage) T(this->body(std::forward<decltype(a)>(a)...));
    box->constructed = true;
    return true;
  };
  PyObject* r = detail::call_converted(this->sig, slots, this->gil, this->mapper, this->callback_errors, body_into,
                                       std::tuple<>{});
  if (!r) {
    Py_DECREF(self);
    return nullptr;
  }
  Py_DECREF(r);
  return self;
}

struct ClassEntry {
  const char* name;
  std::string doc;
  newfunc tp_new = nullptr;
  destructor tp_dealloc = nullptr;
  size_t basic_size = 0;
  PyTypeObject** type_slot = nullptr;  // ClassInfo<T>::type
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getset;
};

namespace detail {
template <class T>
void box_dealloc(PyObject* self) {
  auto* box = reinterpret_cast<Box<T>*>(self);
  if (box->constructed) {
    box->value().~T();
    box->constructed = false;
  }
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

template <class T, auto Get>
PyObject* getter_thunk(PyObject* self, void*) {
  auto* box = reinterpret_cast<Box<T>*>(self);
  if (!box->constructed) {
    set_uninitialised_error(ClassInfo<T>::name);
    return nullptr;
  }
  if (box->busy) {
    set_busy_error(ClassInfo<T>::name);
    return nullptr;
  }
  try {
    if constexpr (std::is_member_object_pointer_v<decltype(Get)>)
      return to_py(box->value().*Get);
    else
      return to_py(Get(static_cast<const T&>(box->value())));
  } catch (...) {
    return handle_exception(std::current_exception(), map_runtime, CallbackErrors::Propagate);
  }
}
}  // namespace detail

// Builds a class entry: KP_EXPORT_CLASS(cls_x, py::class_def<T>("Name").init<kCtor>().def<kMethod>().get<&T::f>("f"));
template <class T>
class ClassBuilder {
 public:
  explicit ClassBuilder(const char* name) {
    e_.name = name;
    ClassInfo<T>::name = name;
    e_.doc = std::string(name) + "()\n--\n\n";
    e_.tp_dealloc = &detail::box_dealloc<T>;
    e_.basic_size = sizeof(detail::Box<T>);
    e_.type_slot = &ClassInfo<T>::type;
  }
  template <const auto& C>
  ClassBuilder&& init() && {
    e_.tp_new = &ctor_entry<C>;
    e_.doc = detail::signature_text(e_.name, C.sig.params, false);
    return std::move(*this);
  }
  template <const auto& M>
  ClassBuilder&& def() && {
    e_.methods.push_back(PyMethodDef{M.sig.name,
                                     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_entry<M>)),
                                     METH_FASTCALL | METH_KEYWORDS, M.doc.c_str()});
    return std::move(*this);
  }
  // Read-only attribute from a data member pointer or a function const T& -> R.
  template <auto Get>
  ClassBuilder&& get(const char* name) && {
    e_.getset.push_back(PyGetSetDef{name, &detail::getter_thunk<T, Get>, nullptr, nullptr, nullptr});
    return std::move(*this);
  }
  ClassEntry build() && { return std::move(e_); }
  operator ClassEntry() && { return std::move(e_); }

 private:
  ClassEntry e_;
};

template <class T>
ClassBuilder<T> class_def(const char* name) {
  return ClassBuilder<T>(name);
}

// ---------------------------------------------------------------- modules

struct ModuleSpec {
  const char* name;
  const ClassEntry* const* classes;
  size_t n_classes;
  const FnEntry* const* functions;
  size_t n_functions;
};

// The module initialisation shared by the real module and test modules.
PyObject* init_module(const ModuleSpec& members, PyModuleDef& def, int64_t& interpreter_id, PyObject*& cell);

// Every exported function and class adds itself here at load time (the
// KP_EXPORT_* macros); the module entry orders them by its list of names.
bool register_function(const FnEntry* f);
bool register_class(const ClassEntry* c);
const std::vector<const FnEntry*>& registered_functions();
const std::vector<const ClassEntry*>& registered_classes();

}  // namespace kp::py

// Defines an exported function entry named `ident` for the Function `def`.
#define KP_EXPORT_FUNCTION(ident, def)                                                  \
  extern const ::kp::py::FnEntry ident;                                                 \
  const ::kp::py::FnEntry ident = ::kp::py::export_function<def>();                     \
  [[maybe_unused]] static const bool ident##_registered = ::kp::py::register_function(&ident)

// Defines an exported class entry named `ident` from a ClassBuilder expression.
#define KP_EXPORT_CLASS(ident, ...)                                              \
  extern const ::kp::py::ClassEntry ident;                                       \
  const ::kp::py::ClassEntry ident = (__VA_ARGS__).build();                      \
  [[maybe_unused]] static const bool ident##_registered = ::kp::py::register_class(&ident)
