// The binding layer: one declaration per Python function, method or class.
//
// A declaration binds each Python parameter to a member of the body's input
// struct; the member's type, deduced from the member pointer, is the C++ type
// the argument converts to. The declaration is the only place that writes the
// parameter's name; the struct is the only place that writes its default:
//
//   struct MalphaIn : PackedArgs {              // Python-free, beside the body
//     ArrayRef<int64_t, 1> sample_indices;
//     uint64_t threads{0};
//   };
//   OwnedArray<double> packed_malpha_run(const MalphaIn& in);
//
//   const auto kMalpha = sig<MalphaIn>("packed_malpha_f64", packed_group(),
//       KP_ARG(MalphaIn, sample_indices), KP_DEF(MalphaIn, threads));
//   KP_EXPORT_FUNCTION(fn_packed_malpha_f64, function(kMalpha, &packed::packed_malpha_run));
//
// The body takes exactly the struct (a static_assert refuses any other
// parameter list), so a body cannot read its arguments in another order than
// the declaration's. Small functions may bind positionally instead:
// sig("name", arg<uint64_t>("n")) with a body whose parameter types are exactly
// the declared ones, in order. Parameter groups (a base struct's members and
// their declarations, such as progress_group()) are declared once and spliced
// into any signature whose struct derives from that base.
//
// The signature gives argument matching (the interpreter's wording), defaults,
// the text-signature docstring "name(a, b=0.02, c=None)\n--\n\n" and the
// conversion of each argument. The body is plain C++: it returns a C++ value
// (converted back by ToPy) and reports failures by throwing kp::Error (mapped
// to the function's exception kind), kp::Panic (KP_CHECK) or std::bad_alloc.
// By default the body runs with the interpreter lock released; Progress and
// check_interrupt take it back for the moment they need it. Only entry files
// (*_py.cpp) include this header.
//
// Conversions are extensible: a type gets FromPy / ToPy specialisations
// declared next to it (in its *_py.hpp). Converting an argument goes through
// one function pointer per parameter; those of the common types are compiled
// once, in bind.cpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/values.hpp"

namespace kp::py {

using kp::ArrayMaybeMut;
using kp::ArrayMut;
using kp::ArrayRef;
using kp::ArrayView;
using kp::Callable;
using kp::Contig;
using kp::FnName;
using kp::OwnedArray;
using kp::ProgressArgs;
using kp::QualityThresholds;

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

// A byte row: a bytes or bytearray object taken byte for byte, or a sequence
// of integers 0..255 (others raise OverflowError).
struct Bytes {
  std::vector<uint8_t> data;
};

using kp::PythonErrorPending;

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
  Propagate,  // unchanged
  AsRuntime,  // RuntimeError "TypeName: text"
};

// OSError with the display text of an I/O failure.
void display_error_to_pyerr(const std::string& display_text);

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
  // False with ValueError set (naming the argument) when the range conflicts
  // with a writable borrow (or, for a writable borrow, with any borrow): the
  // caller's arrays alias, or another running call holds one.
  bool acquire(const char* name, uintptr_t lo, uintptr_t hi, bool writable);

 private:
  std::vector<uint64_t> ids_;
};

struct RawView {
  void* data;
  int64_t shape[3];
  int64_t strides[3];  // in elements
  bool writable;       // borrowed for writing
};
// How an array argument is borrowed.
enum class Access {
  Read,         // read-only
  Write,        // writable; a read-only array is refused (ValueError naming the argument)
  WriteIfCan,   // writable when the array is, read-only otherwise
};
// Array argument check: ndarray, dtype, dimension count, alignment, and for
// writable views the writeable flag and the borrow registry. False with a
// Python exception set.
bool array_view(PyObject* obj, DType dt, int ndim, Access access, const char* name, BorrowScope& borrows,
                RawView& out);

bool from_int64(PyObject* o, int64_t& out);
bool from_uint64(PyObject* o, uint64_t& out);
bool from_double(PyObject* o, double& out);
bool from_bool(PyObject* o, bool& out);
bool from_string(PyObject* o, std::string& out);
// Paths reach the system as C strings, which end at a NUL: the text of a
// path parameter (recognised by its name: path, prefix, bfile, input,
// inputs, out, or a name ending in _path, _prefix or _tsv; the items of a
// sequence and the values of a dictionary key carry the name too) holding a
// NUL is refused with ValueError "embedded null byte", as the interpreter's
// own open() refuses it. Other text may hold a NUL.
bool is_path_parameter(const char* name);
bool path_text_ok(const char* name, const std::string& text);
bool from_bytes(PyObject* o, Bytes& out);
// Sequence of items (a str is refused). Sets `fast` to a PySequence_Fast result.
bool sequence_items(PyObject* o, Ref& fast, Py_ssize_t& n, PyObject**& items);
// TypeError "expected a sequence of length N, got length M".
bool sequence_length_error(size_t expected, Py_ssize_t got);
bool overflow_error_range();

PyObject* array_to_py(void* data, DType dt, const std::vector<int64_t>& shape, bool fortran);
PyObject* string_to_py(const std::string& s);

template <class T, int N>
bool array_arg(PyObject* o, ArrayView<T, N>& out, Access access, const char* name, BorrowScope& b,
               bool* writable = nullptr) {
  RawView raw;
  if (!array_view(o, dtype_of<std::remove_const_t<T>>(), N, access, name, b, raw)) return false;
  out.data = static_cast<T*>(raw.data);
  for (int i = 0; i < N; ++i) {
    out.shape[i] = raw.shape[i];
    out.strides[i] = raw.strides[i];
  }
  if (writable) *writable = raw.writable;
  return true;
}

}  // namespace detail

// FromPy<T>::convert(obj, out, name, borrows) -> bool (false: Python error set).
// A type's specialisation is declared next to the type (in its *_py.hpp).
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
  static bool convert(PyObject* o, std::string& out, const char* name, detail::BorrowScope&) {
    return detail::from_string(o, out) && detail::path_text_ok(name, out);
  }
};
template <>
struct FromPy<Bytes> {
  static bool convert(PyObject* o, Bytes& out, const char*, detail::BorrowScope&) { return detail::from_bytes(o, out); }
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
    if (n != static_cast<Py_ssize_t>(sizeof...(T))) return detail::sequence_length_error(sizeof...(T), n);
    return std::apply([&](T&... v) {
      size_t i = 0;
      return (FromPy<T>::convert(items[i++], v, name, b) && ...);
    }, out);
  }
};
// Arrays that refuse another dtype or dimension count; a read-only view takes
// any strides, a writable one must be writable and not borrowed elsewhere.
template <class T, int N>
struct FromPy<ArrayView<T, N>> {
  static bool convert(PyObject* o, ArrayView<T, N>& out, const char* name, detail::BorrowScope& b) {
    return detail::array_arg(o, out, std::is_const_v<T> ? detail::Access::Read : detail::Access::Write, name, b);
  }
};
// Any layout, read by logical index: the caller's buffer when C-ordered, else a copy.
template <class T, int N>
struct FromPy<Contig<T, N>> {
  static bool convert(PyObject* o, Contig<T, N>& out, const char* name, detail::BorrowScope& b) {
    ArrayView<const T, N> view;
    if (!detail::array_arg(o, view, detail::Access::Read, name, b)) return false;
    out = Contig<T, N>(view);
    return true;
  }
};
template <class T, int N>
struct FromPy<ArrayMaybeMut<T, N>> {
  static bool convert(PyObject* o, ArrayMaybeMut<T, N>& out, const char* name, detail::BorrowScope& b) {
    return detail::array_arg(o, out.view, detail::Access::WriteIfCan, name, b, &out.writable);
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
namespace detail {
// A tuple of the given new references; null (and every item released) when
// one of them is null or the tuple cannot be made.
PyObject* tuple_of(PyObject** items, size_t n);
}  // namespace detail
template <class... T>
struct ToPy<std::tuple<T...>> {
  static PyObject* convert(std::tuple<T...> v) {
    return std::apply([](T&... x) {
      PyObject* items[sizeof...(T) ? sizeof...(T) : 1] = {ToPy<std::decay_t<T>>::convert(std::move(x))...};
      return detail::tuple_of(items, sizeof...(T));
    }, v);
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

// ---------------------------------------------------------------- declarations

namespace detail {

using ConvertFn = bool (*)(PyObject*, void*, const char*, BorrowScope&);
using AssignFn = void (*)(void*, const void*);

// The type-erased converter of one parameter: FromPy<T> into the member.
template <class T>
bool convert_into(PyObject* o, void* out, const char* name, BorrowScope& b) {
  return FromPy<T>::convert(o, *static_cast<T*>(out), name, b);
}
template <class T>
void assign_copy(void* dst, const void* src) {
  *static_cast<T*>(dst) = *static_cast<const T*>(src);
}
template <class T>
void assign_none(void* dst, const void*) {
  *static_cast<T*>(dst) = T{};
}

// The converters of the common parameter types, compiled once in bind.cpp.
#define KP_BIND_COMMON_TYPES(X)                                                                                      \
  X(bool) X(int32_t) X(int64_t) X(uint64_t) X(float) X(double) X(std::string) X(Callable) X(Bytes)                \
  X(std::optional<bool>) X(std::optional<int32_t>) X(std::optional<uint64_t>) X(std::optional<float>)             \
  X(std::optional<double>) X(std::optional<std::string>) X(std::vector<std::string>) X(std::vector<uint64_t>)      \
  X(std::vector<int64_t>) X(std::optional<std::vector<std::string>>) X(std::optional<std::vector<uint64_t>>)       \
  X(ArrayRef<uint8_t, 2>) X(ArrayRef<bool, 1>) X(ArrayRef<float, 1>) X(ArrayRef<float, 2>) X(ArrayRef<double, 1>) \
  X(ArrayRef<double, 2>) X(ArrayRef<int64_t, 1>) X(ArrayRef<int8_t, 2>) X(ArrayMut<float, 1>)                     \
  X(std::optional<ArrayRef<int64_t, 1>>) X(std::optional<ArrayRef<float, 1>>) X(std::optional<ArrayRef<double, 2>>)
#define KP_BIND_EXTERN(...) extern template bool convert_into<__VA_ARGS__>(PyObject*, void*, const char*, BorrowScope&);
KP_BIND_COMMON_TYPES(KP_BIND_EXTERN)
#undef KP_BIND_EXTERN

// One Python parameter, type-erased.
struct ParamDesc {
  const char* name;
  bool required;
  size_t offset;                     // of the member within the input record
  ConvertFn convert;
  AssignFn set_default;              // null for a required parameter
  std::shared_ptr<const void> def;   // the default value (null: value-initialised)
  std::string def_text;              // the default as the docstring writes it
};

std::string default_text_int(long long v);
std::string default_text_uint(unsigned long long v);
std::string default_text_float(double v);
// A float's value as the shortest decimal that reads back to the same float (0.01f -> "0.01").
std::string default_text_float32(float v);
std::string default_text_str(const std::string& v);

template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_tuple : std::false_type {};
template <class... T> struct is_tuple<std::tuple<T...>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T> struct is_vector<std::vector<T>> : std::true_type {};

// The docstring text of a default value ("..." for negative numbers and
// values that have no literal).
template <class T>
std::string default_text(const T& v) {
  if constexpr (std::is_same_v<T, bool>)
    return v ? "True" : "False";
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
    return default_text_int(v);
  else if constexpr (std::is_integral_v<T>)
    return default_text_uint(v);
  else if constexpr (std::is_same_v<T, float>)
    return default_text_float32(v);
  else if constexpr (std::is_floating_point_v<T>)
    return default_text_float(static_cast<double>(v));
  else if constexpr (std::is_same_v<T, std::string> || std::is_convertible_v<T, const char*>)
    return default_text_str(v);
  else if constexpr (is_optional<T>::value)
    return v ? default_text(*v) : std::string("None");
  else if constexpr (is_vector<T>::value) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + default_text(v[i]);
    return out + "]";
  }
  else
    return "...";
}

template <class P> struct member_traits;
template <class S, class M> struct member_traits<M S::*> {
  using owner = S;
  using type = M;
};

template <class T> inline constexpr bool always_false = false;

// Not constexpr: reaching it while a default is checked at compile time stops the build.
void default_out_of_range_for_the_parameter_type();

// A positional default converted as T{d} would convert it: no narrowing, no
// bool or text into a number. Checked at compile time.
template <class T, class D>
consteval T braced_number(D d) {
  if constexpr (std::is_same_v<T, bool>) {
    static_assert(std::is_same_v<D, bool>, "a bool parameter's default is true or false");
    return d;
  } else if constexpr (std::is_integral_v<T>) {
    static_assert(std::is_integral_v<D> && !std::is_same_v<D, bool>,
                  "an integer parameter's default is an integer (T{default} would narrow or not convert)");
    if (!std::in_range<T>(d)) default_out_of_range_for_the_parameter_type();
    return static_cast<T>(d);
  } else {
    static_assert(std::is_arithmetic_v<D> && !std::is_same_v<D, bool>,
                  "a floating-point parameter's default is a number (T{default} would not convert)");
    if constexpr (std::is_integral_v<D>) {
      if (static_cast<D>(static_cast<T>(d)) != d) default_out_of_range_for_the_parameter_type();
    } else if constexpr (sizeof(D) > sizeof(T)) {
      if (d > std::numeric_limits<T>::max() || d < std::numeric_limits<T>::lowest())
        default_out_of_range_for_the_parameter_type();
    }
    return static_cast<T>(d);
  }
}

}  // namespace detail

// The default of a positional parameter, converted with braces: arg<uint64_t>("n", 0)
// compiles, arg<uint64_t>("n", 0.7), arg<uint64_t>("n", "x") and
// arg<uint8_t>("n", 300) do not.
template <class T>
struct PositionalDefault {
  T value;
  double literal = 0.0;  // a floating-point default as written, for the docstring
  bool has_literal = false;

  template <class D>
    requires std::is_arithmetic_v<T>
  consteval PositionalDefault(D d)  // NOLINT(google-explicit-constructor)
      : value(detail::braced_number<T>(d)), literal(static_cast<double>(d)), has_literal(std::is_floating_point_v<D>) {}
  template <class D>
    requires(!std::is_arithmetic_v<T>)
  PositionalDefault(D&& d) : value{std::forward<D>(d)} {  // NOLINT(google-explicit-constructor)
    static_assert(!std::is_arithmetic_v<std::remove_cvref_t<D>>, "a number is not a default for this parameter");
  }
};

// How a parameter gets its value when the call leaves it out.
enum class DefaultKind {
  Required,    // never: the call must give it
  FromStruct,  // the member's value in a value-initialised input struct
  Given,       // a positional parameter's declared default
  None,        // the default None (an empty optional or Callable)
  Fixed,       // no Python parameter: the body gets the member's default
};

// A parameter bound to the member Mp of Owner (a base of, or the same as, the
// input struct); Owner = Positional and Mp = nullptr for a positional parameter.
struct Positional {};
template <class Owner, class M, auto Mp = nullptr>
struct Param {
  const char* name;
  DefaultKind kind;
  std::shared_ptr<const M> def = nullptr;  // Given only
  std::string def_text = {};               // Given and None; FromStruct: set when the text is fixed
};

namespace detail {
template <class M>
constexpr void check_none_default() {
  static_assert(is_optional<M>::value || std::is_same_v<M, Callable>,
                "a parameter whose default is None binds to a std::optional or a Callable");
}
template <auto Mp>
using MemberParam = Param<typename member_traits<decltype(Mp)>::owner, typename member_traits<decltype(Mp)>::type, Mp>;
}  // namespace detail

// Required parameter bound to a member, named as the Python parameter:
// arg<&In::path>("prefix").
template <auto Mp, bool HasDefault = false>
auto arg(const char* name) {
  static_assert(!HasDefault,
                "a parameter bound to a struct member states no default: the default lives in the struct's member "
                "initializer (use KP_DEF for a parameter that may be left out)");
  return detail::MemberParam<Mp>{name, DefaultKind::Required};
}
template <auto Mp, class D>
auto arg(const char*, const D&) {
  static_assert(detail::always_false<D>,
                "a parameter bound to a struct member states no default: the default lives in the struct's member "
                "initializer (use KP_DEF for a parameter that may be left out)");
}
// Parameter whose default is the member's value in a value-initialised input
// struct, read once when the declaration is built; the docstring writes that
// value ("..." when `quiet`, for negative numbers and for values with no literal).
template <auto Mp, bool HasDefault = false>
auto def(const char* name, bool quiet = false) {
  static_assert(!HasDefault,
                "KP_DEF takes no default: the default lives in the struct's member initializer");
  using M = typename detail::member_traits<decltype(Mp)>::type;
  static_assert(std::is_copy_assignable_v<M>, "a parameter with a default value must be copyable");
  return detail::MemberParam<Mp>{name, DefaultKind::FromStruct, nullptr, quiet ? "..." : ""};
}
// A member that this function does not take from Python: the body gets the
// member's default. Stating it keeps the declaration complete.
template <auto Mp>
auto fixed() {
  return detail::MemberParam<Mp>{nullptr, DefaultKind::Fixed};
}
// Parameter whose default is None; None passed explicitly counts as absent.
// The member is a std::optional, or a Callable (empty when absent or None).
template <auto Mp>
auto opt(const char* name) {
  detail::check_none_default<typename detail::member_traits<decltype(Mp)>::type>();
  return detail::MemberParam<Mp>{name, DefaultKind::None, nullptr, "None"};
}

// The member forms, spelled once: the Python parameter takes the member's name.
// Every default of a parameter bound to a struct lives in the struct, written
// with braces (`uint64_t threads{0};`), so a narrowing or wrongly typed default
// does not compile and C++ callers of the body get the same defaults:
//   KP_ARG(S, m)   required parameter
//   KP_DEF(S, m)   may be left out: takes the member's default
//   KP_DEF_QUIET(S, m)  the same, the docstring writing the default as "..."
//   KP_OPT(S, m)   default None (a std::optional or Callable member)
//   KP_FIXED(S, m) not a Python parameter of this function: the body gets the
//                  member's default (for a struct shared by several functions)
// A default written in KP_ARG or KP_DEF does not compile.
//
// A signature bound to S binds every member of S exactly once; a member left
// out or bound twice does not compile. Members are counted as aggregate
// elements (S{{}, {}, ...}): S's own members, plus one per direct base. A base
// counts as bound when the declaration binds its members, and then all of them
// must be bound, each once, the same way (usually through the base's group,
// such as progress_group(), or no_progress_group() for a function without
// one). A base none of whose members is bound leaves S incomplete. Limits: an
// intermediate base whose own members are all left out, while the members of a
// base above it are bound, is not seen; input structs must be aggregates.
#define KP_ARG(S, m, ...) ::kp::py::arg<&S::m __VA_OPT__(, true)>(#m)
#define KP_DEF(S, m, ...) ::kp::py::def<&S::m __VA_OPT__(, true)>(#m)
#define KP_DEF_QUIET(S, m) ::kp::py::def<&S::m>(#m, true)
#define KP_OPT(S, m) ::kp::py::opt<&S::m>(#m)
#define KP_FIXED(S, m) ::kp::py::fixed<&S::m>()

// The positional forms: the body takes the values as its parameters; a default
// stays in the declaration, converted with braces (see PositionalDefault).
template <class T>
Param<Positional, T> arg(const char* name) {
  return Param<Positional, T>{name, DefaultKind::Required};
}
template <class T>
Param<Positional, T> arg(const char* name, std::type_identity_t<PositionalDefault<T>> def, const char* text = nullptr) {
  static_assert(std::is_copy_assignable_v<T>, "a parameter with a default value must be copyable");
  std::string t;
  if (text)
    t = text;
  else if (def.has_literal)
    t = detail::default_text(def.literal);  // the literal as written, not its float rounding
  else
    t = detail::default_text(def.value);
  return Param<Positional, T>{name, DefaultKind::Given, std::make_shared<const T>(std::move(def.value)), std::move(t)};
}
template <class T>
auto opt(const char* name) {
  using M = std::conditional_t<std::is_same_v<T, Callable>, Callable, std::optional<T>>;
  return Param<Positional, M>{name, DefaultKind::None, nullptr, "None"};
}

// Fills a FnName member with the function's (or method's) name.
template <auto Mp>
struct NameSlot {};
template <auto Mp>
NameSlot<Mp> fn_name() {
  static_assert(std::is_same_v<typename detail::member_traits<decltype(Mp)>::type, FnName>, "binds a kp::FnName");
  return {};
}

// A parameter group: declarations of a base struct's members, spliced as a
// whole into the signature of any struct that derives from it.
template <class... P>
struct Group {
  std::tuple<P...> parts;
};
template <class... P>
Group<P...> group(P... parts) {
  return Group<P...>{std::tuple<P...>(std::move(parts)...)};
}

// Groups are written for a struct S that has the group's members (by name):
// a base struct of the inputs, or any input struct with those members.

// The progress group: progress_callback=None, progress_every (the struct's default).
template <class S = ProgressArgs>
auto progress_group() {
  return group(KP_OPT(S, progress_callback), KP_DEF(S, progress_every));
}

// For a function that takes no progress callback: its struct's progress
// members keep their defaults.
template <class S = ProgressArgs>
auto no_progress_group() {
  return group(KP_FIXED(S, progress_callback), KP_FIXED(S, progress_every));
}

// The quality-threshold group: maf_threshold and max_missing_rate with the struct's defaults.
template <class S = QualityThresholds>
auto threshold_group() {
  return group(KP_DEF(S, maf_threshold), KP_DEF(S, max_missing_rate));
}

// A declaration: the name and the parameters, bound into the record S (the
// input struct, or std::tuple of the positional values).
template <class S>
struct Sig {
  using Record = S;
  const char* name = nullptr;
  std::vector<detail::ParamDesc> params;
  std::vector<size_t> name_slots;  // offsets of the FnName members
};

namespace detail {

void add_param(std::vector<ParamDesc>& params, const char* name, bool required, size_t offset, ConvertFn convert,
               AssignFn set_default, std::shared_ptr<const void> def, const std::string& def_text);

// ----- what a declaration binds, checked at compile time

template <auto... Mp> struct MemberList {};
template <class... L> struct concat_members { using type = MemberList<>; };
template <auto... A> struct concat_members<MemberList<A...>> { using type = MemberList<A...>; };
template <auto... A, auto... B, class... Rest>
struct concat_members<MemberList<A...>, MemberList<B...>, Rest...>
    : concat_members<MemberList<A..., B...>, Rest...> {};

// The members a part of a declaration binds.
template <class P> struct bound_members { using type = MemberList<>; };
template <class O, class M, auto Mp> struct bound_members<Param<O, M, Mp>> { using type = MemberList<Mp>; };
template <class O, class M> struct bound_members<Param<O, M, nullptr>> { using type = MemberList<>; };
template <auto Mp> struct bound_members<NameSlot<Mp>> { using type = MemberList<Mp>; };
template <class... P> struct bound_members<Group<P...>> {
  using type = typename concat_members<typename bound_members<P>::type...>::type;
};


template <auto A, auto B>
constexpr bool same_member() {
  if constexpr (std::is_same_v<decltype(A), decltype(B)>)
    return A == B;
  else
    return false;
}
template <auto A, auto... All>
constexpr size_t times_bound() { return (size_t(same_member<A, All>()) + ... + 0); }
template <auto... Mp>
constexpr bool bound_once(MemberList<Mp...>) { return ((times_bound<Mp, Mp...>() == 1) && ...); }

// The number of elements an aggregate is initialised from: its direct bases
// and its non-static data members (the largest N for which T{{}, ..., {}}
// with N empty braces compiles).
#define KP_B1_ {}
#define KP_B2_ KP_B1_, {}
#define KP_B4_ KP_B2_, KP_B2_
#define KP_B8_ KP_B4_, KP_B4_
#define KP_B16_ KP_B8_, KP_B8_
#define KP_B32_ KP_B16_, KP_B16_
#define KP_ARITY_(n, ...) \
  if constexpr (requires { T{__VA_ARGS__}; }) return n; else
template <class T>
constexpr size_t aggregate_elements() {
  KP_ARITY_(40, KP_B32_, KP_B8_)
  KP_ARITY_(39, KP_B32_, KP_B4_, KP_B2_, KP_B1_)
  KP_ARITY_(38, KP_B32_, KP_B4_, KP_B2_)
  KP_ARITY_(37, KP_B32_, KP_B4_, KP_B1_)
  KP_ARITY_(36, KP_B32_, KP_B4_)
  KP_ARITY_(35, KP_B32_, KP_B2_, KP_B1_)
  KP_ARITY_(34, KP_B32_, KP_B2_)
  KP_ARITY_(33, KP_B32_, KP_B1_)
  KP_ARITY_(32, KP_B32_)
  KP_ARITY_(31, KP_B16_, KP_B8_, KP_B4_, KP_B2_, KP_B1_)
  KP_ARITY_(30, KP_B16_, KP_B8_, KP_B4_, KP_B2_)
  KP_ARITY_(29, KP_B16_, KP_B8_, KP_B4_, KP_B1_)
  KP_ARITY_(28, KP_B16_, KP_B8_, KP_B4_)
  KP_ARITY_(27, KP_B16_, KP_B8_, KP_B2_, KP_B1_)
  KP_ARITY_(26, KP_B16_, KP_B8_, KP_B2_)
  KP_ARITY_(25, KP_B16_, KP_B8_, KP_B1_)
  KP_ARITY_(24, KP_B16_, KP_B8_)
  KP_ARITY_(23, KP_B16_, KP_B4_, KP_B2_, KP_B1_)
  KP_ARITY_(22, KP_B16_, KP_B4_, KP_B2_)
  KP_ARITY_(21, KP_B16_, KP_B4_, KP_B1_)
  KP_ARITY_(20, KP_B16_, KP_B4_)
  KP_ARITY_(19, KP_B16_, KP_B2_, KP_B1_)
  KP_ARITY_(18, KP_B16_, KP_B2_)
  KP_ARITY_(17, KP_B16_, KP_B1_)
  KP_ARITY_(16, KP_B16_)
  KP_ARITY_(15, KP_B8_, KP_B4_, KP_B2_, KP_B1_)
  KP_ARITY_(14, KP_B8_, KP_B4_, KP_B2_)
  KP_ARITY_(13, KP_B8_, KP_B4_, KP_B1_)
  KP_ARITY_(12, KP_B8_, KP_B4_)
  KP_ARITY_(11, KP_B8_, KP_B2_, KP_B1_)
  KP_ARITY_(10, KP_B8_, KP_B2_)
  KP_ARITY_(9, KP_B8_, KP_B1_)
  KP_ARITY_(8, KP_B8_)
  KP_ARITY_(7, KP_B4_, KP_B2_, KP_B1_)
  KP_ARITY_(6, KP_B4_, KP_B2_)
  KP_ARITY_(5, KP_B4_, KP_B1_)
  KP_ARITY_(4, KP_B4_)
  KP_ARITY_(3, KP_B2_, KP_B1_)
  KP_ARITY_(2, KP_B2_)
  KP_ARITY_(1, KP_B1_)
  return 0;
}
#undef KP_ARITY_
#undef KP_B32_
#undef KP_B16_
#undef KP_B8_
#undef KP_B4_
#undef KP_B2_
#undef KP_B1_

// Every element of S, and of each base whose members the declaration binds,
// is bound: a struct's elements are its own members, each bound once, and its
// direct bases, each counted once when the declaration binds one of its
// members (a base between two bound ones counts as direct only when it is
// bound itself).
template <class S, class... O>
struct BindsAll {
  using Owners = std::tuple<O...>;
  template <class B, class X>
  static constexpr bool strict_base = std::is_base_of_v<B, X> && !std::is_same_v<B, X>;
  template <class B, class X>
  static constexpr bool direct_base = strict_base<B, X> && !((strict_base<B, O> && strict_base<O, X>) || ...);
  template <size_t I, size_t... J>
  static constexpr bool first_at(std::index_sequence<J...>) {
    return !((J < I && std::is_same_v<std::tuple_element_t<J, Owners>, std::tuple_element_t<I, Owners>>) || ...);
  }
  template <class X, size_t... I>
  static constexpr size_t bases(std::index_sequence<I...> is) {
    return (size_t(direct_base<std::tuple_element_t<I, Owners>, X> && first_at<I>(is)) + ... + 0);
  }
  template <class X>
  static constexpr size_t bound() {
    return (size_t(std::is_same_v<O, X>) + ... + 0) + bases<X>(std::index_sequence_for<O...>{});
  }
};
// The error names the struct, its element count and how many the declaration binds.
template <class Struct, size_t Elements, size_t Bound>
struct StructBinding {
  static constexpr bool complete = Elements == Bound;
};
template <class S, class B, class X>
constexpr bool struct_bound() {
  static_assert(StructBinding<X, aggregate_elements<X>(), B::template bound<X>()>::complete,
                "the declaration leaves out a member of its struct (or of a base whose group it binds): every member "
                "is bound exactly once, its default living in the struct");
  return true;
}
template <class S, auto... Mp>
constexpr bool binds_all(MemberList<Mp...>) {
  using B = BindsAll<S, typename member_traits<decltype(Mp)>::owner...>;
  return struct_bound<S, B, S>() && (struct_bound<S, B, typename member_traits<decltype(Mp)>::owner>() && ...);
}

template <class S, class... Parts>
constexpr void check_binding() {
  using Bound = typename concat_members<typename bound_members<Parts>::type...>::type;
  static_assert(std::is_aggregate_v<S>,
                "an input struct is an aggregate (public members, no constructors), so that its members can be counted");
  static_assert(bound_once(Bound{}), "a member is bound twice: a declaration binds each member of its struct once");
  binds_all<S>(Bound{});
}

template <class S>
class SigBuilder {
 public:
  explicit SigBuilder(const char* name) { sig_.name = name; }

  template <class Owner, class M, auto Mp>
  void add(const Param<Owner, M, Mp>& p) {
    if constexpr (std::is_same_v<Owner, Positional>) {
      static_assert(is_tuple<S>::value, "a positional parameter in a signature bound to a struct");
      add_positional(p, std::make_index_sequence<std::tuple_size_v<S>>{});
    } else {
      static_assert(std::is_base_of_v<Owner, S>, "the parameter's member belongs to another struct");
      if (p.kind == DefaultKind::Fixed) return;  // the record is value-initialised
      M& member = static_cast<Owner&>(proto_).*Mp;
      if constexpr (std::is_copy_constructible_v<M> && std::is_copy_assignable_v<M>) {
        if (p.kind == DefaultKind::FromStruct) {
          auto value = std::make_shared<const M>(member);
          std::string text = p.def_text.empty() ? default_text(*value) : p.def_text;
          add_param(sig_.params, p.name, false, offset_of(member), &convert_into<M>, &assign_copy<M>,
                    std::move(value), text);
          return;
        }
      }
      push(p, offset_of(member));
    }
  }
  template <class... P>
  void add(const Group<P...>& g) {
    std::apply([&](const P&... p) { (add(p), ...); }, g.parts);
  }
  template <auto Mp>
  void add(const NameSlot<Mp>&) {
    using Owner = typename member_traits<decltype(Mp)>::owner;
    static_assert(std::is_base_of_v<Owner, S>, "the name's member belongs to another struct");
    sig_.name_slots.push_back(offset_of(static_cast<Owner&>(proto_).*Mp));
  }
  Sig<S> finish() && { return std::move(sig_); }

 private:
  template <class T>
  size_t offset_of(T& member) {
    return static_cast<size_t>(reinterpret_cast<char*>(std::addressof(member)) -
                               reinterpret_cast<char*>(std::addressof(proto_)));
  }
  template <class Owner, class M, auto Mp, size_t... I>
  void add_positional(const Param<Owner, M, Mp>& p, std::index_sequence<I...>) {
    const size_t at = sig_.params.size();
    size_t offset = 0;
    ((I == at ? (offset = offset_of(std::get<I>(proto_)), 0) : 0), ...);
    push(p, offset);
  }
  template <class Owner, class M, auto Mp>
  void push(const Param<Owner, M, Mp>& p, size_t offset) {
    AssignFn set_default = nullptr;
    if constexpr (std::is_copy_assignable_v<M>)
      if (p.kind == DefaultKind::Given) set_default = &assign_copy<M>;
    if constexpr (std::is_move_assignable_v<M>)
      if (p.kind == DefaultKind::None) set_default = &assign_none<M>;
    add_param(sig_.params, p.name, p.kind == DefaultKind::Required, offset, &convert_into<M>, set_default, p.def,
              p.def_text);
  }

  Sig<S> sig_;
  S proto_{};  // value-initialised: the members' defaults
};

}  // namespace detail

// sig<In>("name", KP_ARG(In, a), group, fn_name<&In::fn>(), ...): bound to a
// struct, every member of which it binds exactly once.
template <class S, class... Parts>
Sig<S> sig(const char* name, const Parts&... parts) {
  static_assert(std::is_default_constructible_v<S>, "the input struct must be default-constructible");
  detail::check_binding<S, Parts...>();
  detail::SigBuilder<S> b(name);
  (b.add(parts), ...);
  return std::move(b).finish();
}
// sig("name", arg<T>("a"), ...): positional.
template <class... T>
Sig<std::tuple<T...>> sig(const char* name, const Param<Positional, T>&... parts) {
  detail::SigBuilder<std::tuple<T...>> b(name);
  (b.add(parts), ...);
  return std::move(b).finish();
}

// ---------------------------------------------------------------- functions

enum class Gil { Release, Hold };

namespace detail {

struct ParamInfo {
  const char* name;
  bool required;
};
// The matched arguments of one call: on the stack for the usual counts.
class Slots {
 public:
  static constexpr size_t kInline = 32;  // no signature has more parameters
  explicit Slots(size_t) {}
  PyObject** data() { return slots_; }

 private:
  PyObject* slots_[kInline] = {};
};
struct FnInfo {
  const char* cls;   // class name for methods, or null
  const char* name;  // function / method name ("__new__" for constructors)
};
// Argument matching; false with TypeError set. `slots` receives borrowed
// references (null where the parameter takes its default).
bool match_args(const FnInfo& fn, const ParamInfo* params, size_t n, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, PyObject** slots);
// Converts the matched arguments into `record` (defaults where a slot is
// null) and fills its FnName members; false with a Python error set.
bool convert_args(const std::vector<ParamDesc>& params, const std::vector<size_t>& name_slots, const char* name,
                  PyObject** slots, void* record, BorrowScope& borrows);
// Runs body-side code: maps C++ exceptions to Python ones. Returns null on error.
PyObject* handle_exception(std::exception_ptr ep, ErrorMapper mapper, CallbackErrors cb);
// "name(a, b=0.02, c=None)\n--\n\n" ("$self" first for methods).
std::string signature_text(const char* name, const std::vector<ParamDesc>& params, bool method);
std::vector<ParamInfo> param_infos(const std::vector<ParamDesc>& params);

// The parameter types of a body (a function pointer or a lambda that is not
// generic), without references and cv-qualifiers.
template <class F> struct body_params : body_params<decltype(&F::operator())> {};
template <class R, class... A> struct body_params<R (*)(A...)> {
  using type = std::tuple<std::remove_cvref_t<A>...>;
};
template <class R, class... A> struct body_params<R (*)(A...) noexcept> : body_params<R (*)(A...)> {};
template <class C, class R, class... A> struct body_params<R (C::*)(A...) const> : body_params<R (*)(A...)> {};
template <class C, class R, class... A> struct body_params<R (C::*)(A...)> : body_params<R (*)(A...)> {};
template <class C, class R, class... A>
struct body_params<R (C::*)(A...) const noexcept> : body_params<R (*)(A...)> {};

// What the body must take: the prefix (a method's self) then the struct, or
// then the positional values.
template <class S, class... Pre> struct expected_params {
  using type = std::tuple<Pre..., S>;
};
template <class... T, class... Pre> struct expected_params<std::tuple<T...>, Pre...> {
  using type = std::tuple<Pre..., T...>;
};

template <class S, class B, class... Pre>
constexpr void check_body() {
  static_assert(std::is_same_v<typename body_params<B>::type, typename expected_params<S, Pre...>::type>,
                "the body's parameters differ from the declaration: a body takes exactly the declared input "
                "struct (or exactly the declared positional types, in order)");
}

template <class B, class S, class... Pre>
decltype(auto) invoke_body(const B& body, S& record, Pre&... pre) {
  if constexpr (is_tuple<S>::value)
    return std::apply([&](auto&... v) -> decltype(auto) { return body(pre..., std::move(v)...); }, record);
  else
    return body(pre..., std::move(record));
}

// Runs `call` with or without the lock and converts its result.
template <class Call>
PyObject* run_body(Gil gil, const Call& call) {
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
    return to_py(std::move(*result));
  }
}

struct Options {
  Gil gil = Gil::Release;
  ErrorMapper mapper = map_runtime;
  CallbackErrors callback_errors = CallbackErrors::Propagate;
};

// Converts the matched arguments, runs the body and maps its failures.
template <class S, class Body, class... Pre>
PyObject* call_converted(const Sig<S>& sig, PyObject** slots, const Options& o, const Body& body, Pre&... pre) {
  try {
    BorrowScope borrows;
    S record{};
    if (!convert_args(sig.params, sig.name_slots, sig.name, slots, &record, borrows)) return nullptr;
    return run_body(o.gil, [&]() -> decltype(auto) { return invoke_body(body, record, pre...); });
  } catch (...) {
    return handle_exception(std::current_exception(), o.mapper, o.callback_errors);
  }
}

}  // namespace detail

template <class S, class B>
struct Function {
  Sig<S> sig;
  B body;
  detail::Options options;
  std::string doc;
  std::vector<detail::ParamInfo> infos;

  Function(Sig<S> s, B b, bool method = false) : sig(std::move(s)), body(std::move(b)) {
    doc = detail::signature_text(sig.name, sig.params, method);
    infos = detail::param_infos(sig.params);
  }
  // Options (chainable on a temporary).
  Function hold_gil() && {
    options.gil = Gil::Hold;
    return std::move(*this);
  }
  Function errors(ErrorMapper m) && {
    options.mapper = m;
    return std::move(*this);
  }
  Function callback_errors_as_runtime() && {
    options.callback_errors = CallbackErrors::AsRuntime;
    return std::move(*this);
  }
  // Text after the signature in the docstring.
  Function with_prose(const char* text) && {
    doc += text;
    return std::move(*this);
  }

  PyObject* invoke(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
    detail::Slots slots(infos.size());
    detail::FnInfo fi{nullptr, sig.name};
    if (!detail::match_args(fi, infos.data(), infos.size(), args, nargs, kwnames, slots.data())) return nullptr;
    return detail::call_converted(sig, slots.data(), options, body);
  }
};

template <class S, class B>
Function<S, B> function(Sig<S> s, B b) {
  detail::check_body<S, B>();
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
  if (F.infos.empty()) {
    return FnEntry{{F.sig.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&noargs_entry<F>)),
                    METH_NOARGS, F.doc.c_str()}};
  }
  return FnEntry{{F.sig.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<F>)),
                  METH_FASTCALL | METH_KEYWORDS, F.doc.c_str()}};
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
// TypeError "'{type}' object cannot be converted to '{cls}'".
void set_not_instance_error(PyObject* o, const char* cls);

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

// The value of an instance of T's registered class, copied; false with
// TypeError set for another object. For FromPy specialisations of classes
// that are passed by value: `struct FromPy<X> : ClassValue<X> {};`.
template <class T>
struct ClassValue {
  static bool convert(PyObject* o, T& out, const char*, detail::BorrowScope&) {
    PyTypeObject* t = ClassInfo<T>::type;
    if (!t || !PyObject_TypeCheck(o, t)) {
      detail::set_not_instance_error(o, ClassInfo<T>::name);
      return false;
    }
    auto* box = reinterpret_cast<detail::Box<T>*>(o);
    if (!box->constructed) {
      detail::set_uninitialised_error(ClassInfo<T>::name);
      return false;
    }
    out = box->value();
    return true;
  }
};

// Marks an instance busy for the duration of a method call.
template <class T>
class BusyGuard {
 public:
  explicit BusyGuard(detail::Box<T>* b) : b_(b) { b_->busy = true; }
  ~BusyGuard() { b_->busy = false; }

 private:
  detail::Box<T>* b_;
};

// A constructor: body(In) -> T (or body(values...) -> T).
template <class T, class S, class B>
struct Ctor : Function<S, B> {
  using Function<S, B>::Function;
  PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) const;
};
template <class T, class S, class B>
Ctor<T, S, B> ctor(Sig<S> s, B b) {
  detail::check_body<S, B>();
  Ctor<T, S, B> c(std::move(s), std::move(b));
  c.options.gil = Gil::Hold;
  return c;
}
// A constructor that builds T from the input struct itself.
template <class T, class S>
auto ctor(Sig<S> s) {
  static_assert(std::is_constructible_v<T, S&&>, "T is not constructible from the input struct");
  return ctor<T>(std::move(s), [](S in) { return T(std::move(in)); });
}

// A method: body(T& self, In) -> R (or body(T& self, values...)). Runs with
// the lock held unless release_gil() is given.
template <class T, class S, class B>
struct Method : Function<S, B> {
  Method(Sig<S> s, B b) : Function<S, B>(std::move(s), std::move(b), true) { this->options.gil = Gil::Hold; }
  Method release_gil() && {
    this->options.gil = Gil::Release;
    return std::move(*this);
  }
  Method errors(ErrorMapper m) && {
    this->options.mapper = m;
    return std::move(*this);
  }
  PyObject* invoke_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
    auto* box = reinterpret_cast<detail::Box<T>*>(self);
    if (!box->constructed) {
      detail::set_uninitialised_error(ClassInfo<T>::name);
      return nullptr;
    }
    detail::Slots slots(this->infos.size());
    detail::FnInfo fi{ClassInfo<T>::name, this->sig.name};
    if (!detail::match_args(fi, this->infos.data(), this->infos.size(), args, nargs, kwnames, slots.data()))
      return nullptr;
    if (box->busy) {
      detail::set_busy_error(ClassInfo<T>::name);
      return nullptr;
    }
    BusyGuard<T> guard(box);
    return detail::call_converted(this->sig, slots.data(), this->options, this->body, box->value());
  }
};
template <class T, class S, class B>
Method<T, S, B> method(Sig<S> s, B b) {
  detail::check_body<S, B, T>();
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
  detail::Slots slots(this->infos.size());
  detail::FnInfo fi{ClassInfo<T>::name, "__new__"};
  if (!detail::match_args(fi, this->infos.data(), this->infos.size(), vec.data(), nargs, kwnames.get(), slots.data()))
    return nullptr;
  PyObject* self = detail::alloc_instance(type);
  if (!self) return nullptr;
  auto* box = reinterpret_cast<detail::Box<T>*>(self);
  // The body's value is placed straight into the instance.
  auto body_into = [&](auto&&... a) -> bool {
    new (box->storage) T(this->body(std::forward<decltype(a)>(a)...));
    box->constructed = true;
    return true;
  };
  PyObject* r = detail::call_converted(this->sig, slots.data(), this->options, body_into);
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
    return to_py(std::invoke(Get, static_cast<const T&>(box->value())));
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
  // Read-only attribute from a data member, a const member function or a
  // function const T& -> R.
  template <auto Get>
  ClassBuilder&& get(const char* name) && {
    e_.getset.push_back(PyGetSetDef{name, &detail::getter_thunk<T, Get>, nullptr, nullptr, nullptr});
    return std::move(*this);
  }
  ClassEntry build() && { return std::move(e_); }

 private:
  ClassEntry e_;
};

template <class T>
ClassBuilder<T> class_def(const char* name) {
  return ClassBuilder<T>(name);
}

// ---------------------------------------------------------------- dictionaries

// A dictionary declaration binds the keys of a Python dict (or dict
// subclass) to members of a struct, as a signature binds parameters: the
// member's type is the C++ type the value converts to (FromPy), and the
// struct's own initializer is the value of a key that is absent. Keys are
// read in declaration order; the first failure ends the conversion.
//
//   key<&S::y>("y")            required: absent is ValueError
//                              "{owner} missing required key 'y'"
//   opt_key<&S::ixx>("ixx")    may be absent (the member keeps its value);
//                              None converts as the member's type takes it
//                              (empty for a std::optional or a Callable)
//   loose_key<&S::tol>("tol")  may be absent, and a value that does not
//                              convert is ignored (the member keeps its value)
//
// A value that fails to convert under key or opt_key raises as its
// conversion reports it (the key is not named). KP_KEY(S, m), KP_OPT_KEY(S, m)
// and KP_LOOSE_KEY(S, m) declare a key spelled as its member; group() splices
// keys that several declarations share.
enum class KeyRule { Required, Optional, Loose };

template <class Owner, class M>
struct Key {
  M Owner::*member;
  const char* name;
  KeyRule rule;
};

template <auto Mp>
auto key(const char* name) {
  using T = detail::member_traits<decltype(Mp)>;
  return Key<typename T::owner, typename T::type>{Mp, name, KeyRule::Required};
}
template <auto Mp>
auto opt_key(const char* name) {
  using T = detail::member_traits<decltype(Mp)>;
  return Key<typename T::owner, typename T::type>{Mp, name, KeyRule::Optional};
}
template <auto Mp>
auto loose_key(const char* name) {
  using T = detail::member_traits<decltype(Mp)>;
  static_assert(std::is_move_assignable_v<typename T::type>, "a loose key's member is replaced only on success");
  return Key<typename T::owner, typename T::type>{Mp, name, KeyRule::Loose};
}
#define KP_KEY(S, m) ::kp::py::key<&S::m>(#m)
#define KP_OPT_KEY(S, m) ::kp::py::opt_key<&S::m>(#m)
#define KP_LOOSE_KEY(S, m) ::kp::py::loose_key<&S::m>(#m)

// What a converted dict lends its struct: the values read (kept alive while
// the struct views their memory) and their array borrows. Release it, with
// the interpreter lock held, only once the struct is no longer used.
class DictScope {
 public:
  std::vector<Ref> held;
  detail::BorrowScope borrows;
};

namespace detail {

struct KeyDesc {
  const char* name;
  KeyRule rule;
  size_t offset;      // of the member within the struct
  ConvertFn convert;  // for a loose key: converts into a temporary, moved in on success
};

// FromPy<T> into a temporary; the member is replaced only when it converts,
// and a failure is cleared.
template <class T>
bool convert_loose(PyObject* o, void* out, const char* name, BorrowScope& b) {
  T v{};
  if (FromPy<T>::convert(o, v, name, b))
    *static_cast<T*>(out) = std::move(v);
  else
    PyErr_Clear();
  return true;
}

// The type-erased conversion of from_dict; false with a Python error set.
bool convert_dict(const std::string& owner, const std::vector<KeyDesc>& keys, PyObject* dict, void* record,
                  DictScope& scope);

}  // namespace detail

// A dictionary declaration bound to the struct S.
template <class S>
struct DictSig {
  std::string owner;  // names the dict in messages ("{owner} missing required key ...")
  std::vector<detail::KeyDesc> keys;
};

namespace detail {
template <class S>
class DictSigBuilder {
 public:
  explicit DictSigBuilder(std::string owner) { sig_.owner = std::move(owner); }
  template <class Owner, class M>
  void add(const Key<Owner, M>& k) {
    static_assert(std::is_base_of_v<Owner, S>, "the key's member belongs to another struct");
    const M& member = static_cast<const Owner&>(proto_).*(k.member);
    const size_t offset = static_cast<size_t>(reinterpret_cast<const char*>(std::addressof(member)) -
                                              reinterpret_cast<const char*>(std::addressof(proto_)));
    sig_.keys.push_back(
        KeyDesc{k.name, k.rule, offset, k.rule == KeyRule::Loose ? &convert_loose<M> : &convert_into<M>});
  }
  template <class... P>
  void add(const Group<P...>& g) {
    std::apply([&](const P&... p) { (add(p), ...); }, g.parts);
  }
  DictSig<S> finish() && { return std::move(sig_); }

 private:
  DictSig<S> sig_;
  S proto_{};
};
}  // namespace detail

// dict_sig<S>("owner", key<&S::a>("a"), group(...), ...).
template <class S, class... Parts>
DictSig<S> dict_sig(std::string owner, const Parts&... parts) {
  static_assert(std::is_default_constructible_v<S>, "the struct must be default-constructible");
  detail::DictSigBuilder<S> b(std::move(owner));
  (b.add(parts), ...);
  return std::move(b).finish();
}

// Converts the dict `dict` into `out` by the declaration (lock held). Keys it
// does not declare are left alone; so are the members of absent keys, which
// therefore keep the values `out` had (its initializers when it is fresh).
// False with a Python exception set; TypeError "'{type}' object cannot be
// converted to 'dict'" when `dict` is not one.
template <class S>
bool from_dict(const DictSig<S>& sig, PyObject* dict, S& out, DictScope& scope) {
  return detail::convert_dict(sig.owner, sig.keys, dict, std::addressof(out), scope);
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

// Exports a Function expression (a declaration and its body:
// function(kSig, &body)); the entry registers itself under the declared name.
#define KP_EXPORT(...) KP_EXPORT_AT_(__LINE__, __VA_ARGS__)
#define KP_EXPORT_AT_(line, ...) KP_EXPORT_AT2_(line, __VA_ARGS__)
#define KP_EXPORT_AT2_(line, ...) KP_DEFINE_FUNCTION_(kp_function_##line, static, __VA_ARGS__)

// The same, for an entry that other files reach by its name `ident`.
#define KP_EXPORT_FUNCTION(ident, ...)          \
  extern const ::kp::py::FnEntry ident;        \
  KP_DEFINE_FUNCTION_(ident, , __VA_ARGS__)

#define KP_DEFINE_FUNCTION_(ident, linkage, ...)                                  \
  static const auto ident##_function = (__VA_ARGS__);                               \
  linkage const ::kp::py::FnEntry ident = ::kp::py::export_function<ident##_function>(); \
  [[maybe_unused]] static const bool ident##_registered = ::kp::py::register_function(&ident)

// Defines an exported class entry named `ident` from a ClassBuilder expression.
#define KP_EXPORT_CLASS(ident, ...)                                              \
  extern const ::kp::py::ClassEntry ident;                                       \
  const ::kp::py::ClassEntry ident = (__VA_ARGS__).build();                      \
  [[maybe_unused]] static const bool ident##_registered = ::kp::py::register_class(&ident)
