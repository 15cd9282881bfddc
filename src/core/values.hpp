// Python-free values shared by entry points and bodies: errors, internal checks,
// array views over caller buffers, owned result arrays, callables and progress.
// Bodies include this header only; nothing here touches the interpreter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/huge_pages.hpp"

namespace kp {

// ---------------------------------------------------------------- errors

// The exception kind a failure becomes in Python. `Default` lets the entry's
// error mapper choose (RuntimeError for most subsystems).
enum class ErrKind { Default, Runtime, Value, Type, Index, OS, Overflow, Interrupt, Memory };

// A failure reported by a body: a message and, optionally, the exception kind.
struct Error : std::runtime_error {
  ErrKind kind;
  explicit Error(std::string msg, ErrKind k = ErrKind::Default) : std::runtime_error(std::move(msg)), kind(k) {}
  Error(ErrKind k, std::string msg) : std::runtime_error(std::move(msg)), kind(k) {}
};

// An internal fault (violated invariant). Becomes the panic exception, which
// ordinary `except Exception` handlers do not catch; the module stays usable.
struct Panic : std::runtime_error {
  explicit Panic(std::string msg) : std::runtime_error(std::move(msg)) {}
};

// Thrown when a Python exception is already set (a callback raised, or the
// pending-signal check raised something other than KeyboardInterrupt). The
// entry returns it unchanged unless its mapper says otherwise.
struct PythonErrorPending {};

inline constexpr const char* kInterruptMessage = "Interrupted by user (Ctrl+C).";

[[noreturn]] inline void fail(std::string msg) { throw Error(std::move(msg)); }
[[noreturn]] inline void fail(ErrKind k, std::string msg) { throw Error(k, std::move(msg)); }
[[noreturn]] void panic(const char* file, int line, const std::string& msg);

}  // namespace kp

// Internal invariant: a false condition is a fault of this module, never of the
// caller's input (check input with kp::fail instead).
#define KP_CHECK(cond, msg)                                      \
  do {                                                           \
    if (!(cond)) ::kp::panic(__FILE__, __LINE__, (msg));         \
  } while (0)

namespace kp {

// ---------------------------------------------------------------- array views

// A view of a caller's NumPy array: element pointer, shape and strides counted
// in elements. T is `const U` for read-only views and `U` for writable ones.
// Read-only views accept any strides; bodies that need one block call span().
template <class T, int N>
struct ArrayView {
  static_assert(N >= 1 && N <= 3, "1 to 3 dimensions");
  T* data = nullptr;
  int64_t shape[N] = {};
  int64_t strides[N] = {};  // in elements

  int64_t dim(int i) const { return shape[i]; }
  size_t size() const {
    size_t n = 1;
    for (int i = 0; i < N; ++i) n *= static_cast<size_t>(shape[i]);
    return n;
  }
  bool empty() const { return size() == 0; }

  bool is_c_contiguous() const {
    int64_t expect = 1;
    for (int i = N - 1; i >= 0; --i) {
      if (shape[i] != 1 && strides[i] != expect) return size() == 0;
      expect *= shape[i];
    }
    return true;
  }
  bool is_f_contiguous() const {
    int64_t expect = 1;
    for (int i = 0; i < N; ++i) {
      if (shape[i] != 1 && strides[i] != expect) return size() == 0;
      expect *= shape[i];
    }
    return true;
  }

  // The elements as one C-ordered block; TypeError when the array is strided.
  std::span<T> span() const {
    if (!is_c_contiguous()) throw Error(ErrKind::Type, "The given array is not contiguous");
    return std::span<T>(data, size());
  }

  T& operator()(int64_t i) const requires(N == 1) { return data[i * strides[0]]; }
  T& operator()(int64_t i, int64_t j) const requires(N == 2) { return data[i * strides[0] + j * strides[1]]; }
  T& operator()(int64_t i, int64_t j, int64_t k) const requires(N == 3) {
    return data[i * strides[0] + j * strides[1] + k * strides[2]];
  }

  // The elements in logical (C) order, copied only when the view is strided.
  std::vector<std::remove_const_t<T>> to_vector() const {
    std::vector<std::remove_const_t<T>> out(size());
    if (is_c_contiguous()) {
      if (!out.empty()) std::memcpy(out.data(), data, out.size() * sizeof(T));
      return out;
    }
    size_t k = 0;
    if constexpr (N == 1) {
      for (int64_t i = 0; i < shape[0]; ++i) out[k++] = (*this)(i);
    } else if constexpr (N == 2) {
      for (int64_t i = 0; i < shape[0]; ++i)
        for (int64_t j = 0; j < shape[1]; ++j) out[k++] = (*this)(i, j);
    } else {
      for (int64_t i = 0; i < shape[0]; ++i)
        for (int64_t j = 0; j < shape[1]; ++j)
          for (int64_t l = 0; l < shape[2]; ++l) out[k++] = (*this)(i, j, l);
    }
    return out;
  }
};

template <class T, int N> using ArrayRef = ArrayView<const T, N>;  // read-only
template <class T, int N> using ArrayMut = ArrayView<T, N>;        // writable

// An array argument borrowed for writing when the caller's array is
// writable, read-only otherwise; the body decides what a read-only one means.
template <class T, int N>
struct ArrayMaybeMut {
  ArrayView<T, N> view;
  bool writable = false;
};

// An array argument read by logical index, whatever its memory order: the
// caller's buffer when it is C-ordered, else one private C-ordered copy made
// at construction. data() then holds size() elements in row-major order.
template <class T, int N>
class Contig {
 public:
  Contig() = default;
  explicit Contig(ArrayView<const T, N> a) : size_(a.size()) {
    for (int i = 0; i < N; ++i) shape_[i] = a.shape[i];
    if (a.is_c_contiguous()) {
      data_ = a.data;
      return;
    }
    copy_ = std::make_unique<T[]>(size_ ? size_ : 1);
    size_t k = 0;
    if constexpr (N == 1) {
      for (int64_t i = 0; i < a.shape[0]; ++i) copy_[k++] = a(i);
    } else if constexpr (N == 2) {
      for (int64_t i = 0; i < a.shape[0]; ++i)
        for (int64_t j = 0; j < a.shape[1]; ++j) copy_[k++] = a(i, j);
    } else {
      for (int64_t i = 0; i < a.shape[0]; ++i)
        for (int64_t j = 0; j < a.shape[1]; ++j)
          for (int64_t l = 0; l < a.shape[2]; ++l) copy_[k++] = a(i, j, l);
    }
    data_ = copy_.get();
  }
  Contig(Contig&&) noexcept = default;
  Contig& operator=(Contig&&) noexcept = default;

  const T* data() const { return data_; }
  size_t size() const { return size_; }
  int64_t dim(int i) const { return shape_[i]; }
  bool empty() const { return size_ == 0; }
  std::span<const T> span() const { return {data_, size_}; }
  const T& operator[](size_t i) const { return data_[i]; }
  // Row i of a 2-D array.
  std::span<const T> row(int64_t i) const requires(N == 2) {
    return {data_ + static_cast<size_t>(i) * static_cast<size_t>(shape_[1]), static_cast<size_t>(shape_[1])};
  }
  // True when the caller's buffer had to be copied.
  bool copied() const { return copy_ != nullptr; }

 private:
  const T* data_ = nullptr;
  int64_t shape_[N] = {};
  size_t size_ = 0;
  std::unique_ptr<T[]> copy_;  // the copy's address survives a move
};

// ---------------------------------------------------------------- owned arrays

// A result buffer allocated by a body (with or without the interpreter lock)
// and handed to NumPy without a copy; the NumPy array then owns it.
template <class T>
class OwnedArray {
 public:
  OwnedArray() = default;
  // Uninitialised elements (the body writes every one). 64-byte aligned.
  static OwnedArray uninit(std::vector<int64_t> shape, bool fortran = false) {
    OwnedArray a;
    a.shape_ = std::move(shape);
    a.fortran_ = fortran;
    a.alloc(false);
    return a;
  }
  static OwnedArray zeros(std::vector<int64_t> shape, bool fortran = false) {
    OwnedArray a;
    a.shape_ = std::move(shape);
    a.fortran_ = fortran;
    a.alloc(true);
    return a;
  }
  static OwnedArray from_vector(const std::vector<T>& v) {
    OwnedArray a = uninit({static_cast<int64_t>(v.size())});
    if (!v.empty()) std::memcpy(a.data(), v.data(), v.size() * sizeof(T));
    return a;
  }
  OwnedArray(OwnedArray&& o) noexcept { swap(o); }
  OwnedArray& operator=(OwnedArray&& o) noexcept {
    if (this != &o) {
      reset();
      swap(o);
    }
    return *this;
  }
  OwnedArray(const OwnedArray&) = delete;
  OwnedArray& operator=(const OwnedArray&) = delete;
  ~OwnedArray() { reset(); }

  T* data() const { return ptr_; }
  size_t size() const { return size_; }
  const std::vector<int64_t>& shape() const { return shape_; }
  bool fortran() const { return fortran_; }
  std::span<T> span() const { return {ptr_, size_}; }
  T& operator[](size_t i) const { return ptr_[i]; }

  // Gives up ownership; the caller frees the pointer with std::free.
  T* release() {
    T* p = ptr_;
    ptr_ = nullptr;
    size_ = 0;
    return p;
  }

 private:
  void alloc(bool zero) {
    size_ = 1;
    for (int64_t d : shape_) {
      if (d < 0) throw Error(ErrKind::Value, "negative array dimension");
      size_ *= static_cast<size_t>(d);
    }
    const size_t bytes = size_ * sizeof(T);
    ptr_ = static_cast<T*>(huge_page_alloc(bytes, 64));
    if (zero && bytes) std::memset(static_cast<void*>(ptr_), 0, bytes);
  }
  void reset() {
    std::free(ptr_);
    ptr_ = nullptr;
    size_ = 0;
  }
  void swap(OwnedArray& o) noexcept {
    std::swap(ptr_, o.ptr_);
    std::swap(size_, o.size_);
    std::swap(shape_, o.shape_);
    std::swap(fortran_, o.fortran_);
  }
  T* ptr_ = nullptr;
  size_t size_ = 0;
  std::vector<int64_t> shape_;
  bool fortran_ = false;
};

// ---------------------------------------------------------------- callables

// A Python object passed as an argument (usually a callable), borrowed for the
// duration of the call. Bodies never call it directly: they use Progress.
struct Callable {
  void* obj = nullptr;  // PyObject*, or null when absent / None
  explicit operator bool() const { return obj != nullptr; }
};

// The progress parameters of a function that reports progress: the callback
// (absent or None: no reports) and the report interval (see Progress).
struct ProgressArgs {
  Callable progress_callback;
  uint64_t progress_every{0};
};

// The quality thresholds of a genotype scan: rows whose minor-allele
// frequency is below maf_threshold, or whose missing rate is above
// max_missing_rate, are left out.
struct QualityThresholds {
  float maf_threshold{0.0f};
  float max_missing_rate{1.0f};
};

// The name of the Python function (or method) a body serves, for its
// messages; the binding layer fills it in.
struct FnName {
  const char* text = "";
  std::string str() const { return text; }
};

// Checks for Ctrl+C on the calling thread (taking the interpreter lock for the
// moment if the body released it). Throws Error(Interrupt, kInterruptMessage)
// on KeyboardInterrupt and PythonErrorPending for any other raised exception.
// Call it between blocks, never from a pool worker.
void check_interrupt();

// Calls `progress_callback(done, total)` between blocks, with the lock held.
// report() calls it when at least `every` units passed since the last call
// (every = 0: each report) or when done == total; call() always calls it.
// An exception raised by the callback becomes PythonErrorPending.
class Progress {
 public:
  Progress(Callable cb, uint64_t every, uint64_t total) : cb_(cb), every_(every), total_(total) {}
  bool active() const { return static_cast<bool>(cb_); }
  uint64_t total() const { return total_; }
  void call(uint64_t done);
  void report(uint64_t done) {
    if (!cb_) return;
    if (done == total_ || every_ == 0 || done >= last_ + every_) {
      call(done);
    }
  }
  // Interrupt check then report: the usual between-blocks step.
  void tick(uint64_t done) {
    check_interrupt();
    report(done);
  }

 private:
  Callable cb_;
  uint64_t every_;
  uint64_t total_;
  uint64_t last_ = 0;
};

// One argument of a callback with another argument list.
struct CallbackArg {
  enum class Kind { Int, Float, Str } kind;
  int64_t i = 0;
  double f = 0.0;
  const char* s = nullptr;
  static CallbackArg integer(int64_t v) { return {Kind::Int, v, 0.0, nullptr}; }
  static CallbackArg real(double v) { return {Kind::Float, 0, v, nullptr}; }
  static CallbackArg text(const char* v) { return {Kind::Str, 0, 0.0, v}; }
};

// Calls `cb(args...)` with the lock held. Returns false when the callback
// raised TypeError and `retry_on_type_error` is set (the exception is
// cleared, so the caller can retry with fewer arguments); any other raised
// exception becomes PythonErrorPending.
bool call_callback(Callable cb, std::span<const CallbackArg> args, bool retry_on_type_error = false);

}  // namespace kp
