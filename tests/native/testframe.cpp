// Test-only module: fixture functions and a fixture class that exercise the
// binding layer and the shared services before (and besides) the real
// functions. Built from the same library as kelpra, never installed.
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <oneapi/tbb/parallel_for.h>

#include "py/io/siteinfo_py.hpp"
#include "core/text/text.hpp"
#include "py/bind.hpp"
#include "registration.hpp"
#include "core/common.hpp"


namespace {
using namespace kp;
using namespace kp::py;

// ------------------------------------------------------------ matching and defaults

const auto kArgs = function(sig("fx_args", arg<int64_t>("a"), arg<double>("b", 0.02), opt<std::string>("c"),
                                arg<int64_t>("d", -1), arg<std::string>("mode", "add"), arg<bool>("flag", true)),
                            [](int64_t a, double b, std::optional<std::string> c, int64_t d, std::string mode,
                               bool flag) { return std::make_tuple(a, b, c, d, mode, flag); })
                       .hold_gil();
// Echoes every argument back as given, so tests can see which defaults applied. `c` has no default
// and arrives as nullopt when it is omitted. The entry is marked hold_gil.
KP_EXPORT_FUNCTION(fx_args, kArgs);

// Takes a fixed two integer arguments and returns their sum, e.g. fx_two(2, 3) gives 5.
const auto kTwo = function(sig("fx_two", arg<int64_t>("x"), arg<int64_t>("y")),
                           [](int64_t x, int64_t y) { return x + y; });
KP_EXPORT_FUNCTION(fx_two, kTwo);

// Same as fx_two with three integers, e.g. fx_three(1, 2, 3) gives 6.
const auto kThree = function(sig("fx_three", arg<int64_t>("p"), arg<int64_t>("q"), arg<int64_t>("r")),
                             [](int64_t p, int64_t q, int64_t r) { return p + q + r; });
KP_EXPORT_FUNCTION(fx_three, kThree);

// Takes an empty signature and always returns "ok".
const auto kNoArgs = function(sig("fx_noargs"), []() { return std::string("ok"); });
KP_EXPORT_FUNCTION(fx_noargs, kNoArgs);

const auto kTypes = function(
    sig("fx_types", arg<uint64_t>("u", 0), arg<int32_t>("i32", 0), arg<float>("f", 0.5), arg<uint8_t>("byte", 0),
        opt<std::vector<std::string>>("names"), opt<std::vector<uint64_t>>("counts"), opt<Bytes>("raw"),
        opt<std::tuple<int64_t, std::string>>("pair")),
    [](uint64_t u, int32_t i32, float f, uint8_t byte, std::optional<std::vector<std::string>> names,
       std::optional<std::vector<uint64_t>> counts, std::optional<Bytes> raw,
       std::optional<std::tuple<int64_t, std::string>> pair) {
      // `f` is widened to double for the result. `raw` comes back only as its byte count, and as
      // nullopt when omitted. The other optionals are returned as they were received.
      return std::make_tuple(u, i32, static_cast<double>(f), byte, names, counts,
                             raw ? std::optional<uint64_t>(raw->data.size()) : std::nullopt, pair);
    });
KP_EXPORT_FUNCTION(fx_types, kTypes);

// ------------------------------------------------------------ arrays

const auto kArrays = function(sig("fx_arrays", arg<ArrayRef<float, 2>>("x"), arg<ArrayMut<double, 1>>("out")),
                              [](ArrayRef<float, 2> x, ArrayMut<double, 1> out) {
                                // The length is checked before any write, so a mismatch leaves
                                // `out` untouched.
                                if (out.dim(0) != x.dim(0)) fail("out must have one entry per row of x");
                                for (int64_t i = 0; i < x.dim(0); ++i) {
                                  double s = 0;
                                  // Reads through x(i, j) indexing, so this works whatever the
                                  // memory order. For example, a row [1, 2, 3] stores 6 in out(i).
                                  for (int64_t j = 0; j < x.dim(1); ++j) s += x(i, j);
                                  out(i) = s;
                                }
                                // Returns the shape and both contiguity flags of `x`.
                                return std::make_tuple(x.dim(0), x.dim(1), x.is_c_contiguous(), x.is_f_contiguous());
                              });
KP_EXPORT_FUNCTION(fx_arrays, kArrays);

// Unlike fx_arrays, this sums through span() rather than element indexing.
const auto kSumContig = function(sig("fx_sum_contiguous", arg<ArrayRef<double, 1>>("x")), [](ArrayRef<double, 1> x) {
  double s = 0;
  for (double v : x.span()) s += v;
  return s;
});
KP_EXPORT_FUNCTION(fx_sum_contiguous, kSumContig);

// Returns the total element count of both arrays, e.g. lengths 3 and 4 give 7.
const auto kPair = function(sig("fx_pair", arg<ArrayMut<double, 1>>("a"), arg<ArrayRef<double, 1>>("b")),
                            [](ArrayMut<double, 1> a, ArrayRef<double, 1> b) { return a.size() + b.size(); });
KP_EXPORT_FUNCTION(fx_pair, kPair);

// Same as fx_pair, but both arguments are writable byte arrays.
const auto kTwoMut = function(sig("fx_two_mut", arg<ArrayMut<uint8_t, 1>>("a"), arg<ArrayMut<uint8_t, 1>>("b")),
                              [](ArrayMut<uint8_t, 1> a, ArrayMut<uint8_t, 1> b) { return a.size() + b.size(); });
KP_EXPORT_FUNCTION(fx_two_mut, kTwoMut);

// Holds a writable borrow (lock released) for `seconds`.
const auto kHold = function(sig("fx_hold", arg<ArrayMut<double, 1>>("a"), arg<double>("seconds")),
                            [](ArrayMut<double, 1> a, double seconds) {
                              // Sleeps while still holding the borrow, then writes only the first
                              // element, and only when the array is non-empty. An empty array gets
                              // no write.
                              std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                              if (a.size()) a(0) += 1;
                            });
KP_EXPORT_FUNCTION(fx_hold, kHold);

const auto kOwned = function(sig("fx_owned", arg<uint64_t>("rows"), arg<uint64_t>("cols"), arg<bool>("fortran", false)),
                             [](uint64_t rows, uint64_t cols, bool fortran) {
                               // With `fortran` set, the array is created in column-major order.
                               auto a = OwnedArray<float>::uninit(
                                   {static_cast<int64_t>(rows), static_cast<int64_t>(cols)}, fortran);
                               // Fills the values 0, 1, 2, … by flat index over all a.size()
                               // elements. A second result, a zero int64 array of length 3, is
                               // returned alongside.
                               for (size_t k = 0; k < a.size(); ++k) a[k] = static_cast<float>(k);
                               return std::make_tuple(std::move(a), OwnedArray<int64_t>::zeros({3}));
                             });
KP_EXPORT_FUNCTION(fx_owned, kOwned);

// ------------------------------------------------------------ errors

const auto kPanic = function(sig("fx_panic", arg<bool>("trip", true)), [](bool trip) {
  // With `trip` true, which is the default, the check fails and raises. With `trip` false, the
  // call returns 1.
  KP_CHECK(!trip, "fixture invariant violated");
  return 1;
});
KP_EXPORT_FUNCTION(fx_panic, kPanic);

const auto kFail = function(sig("fx_fail", arg<std::string>("kind"), arg<std::string>("message")),
                            [](std::string kind, std::string message) {
                              // The tests are plain ifs, not else-ifs; an unmatched kind keeps
                              // ErrKind::Default. "bad_alloc" and "std" throw standard exceptions
                              // instead of Error, and both ignore `message`.
                              ErrKind k = ErrKind::Default;
                              if (kind == "value") k = ErrKind::Value;
                              if (kind == "index") k = ErrKind::Index;
                              if (kind == "os") k = ErrKind::OS;
                              if (kind == "type") k = ErrKind::Type;
                              if (kind == "bad_alloc") throw std::bad_alloc();
                              if (kind == "std") throw std::out_of_range("vector index out of range");
                              throw Error(k, message);
                            });
KP_EXPORT_FUNCTION(fx_fail, kFail);

// fail always throws, so the int return is never reached. The error is passed through the
// errors(map_value) mapping.
const auto kFailValue = function(sig("fx_fail_value", arg<std::string>("message")),
                                 [](std::string message) -> int { fail(message); })
                            .errors(map_value);
KP_EXPORT_FUNCTION(fx_fail_value, kFailValue);

// Only the error text is handed on; the ErrKind is not.
void map_display(const Error& e) { display_error_to_pyerr(e.what()); }
const auto kOpen = function(sig("fx_open", arg<std::string>("path")), [](std::string path) {
                     // The descriptor is closed at once, since only whether the open succeeds
                     // matters. On failure, the error text is read straight after the failed open.
                     int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                     if (fd < 0) fail(text::last_os_error_text());
                     ::close(fd);
                     return true;
                   }).errors(map_display);
KP_EXPORT_FUNCTION(fx_open, kOpen);

// ------------------------------------------------------------ progress and interrupts

// Runs `blocks` blocks of `ms` milliseconds each, reporting progress and
// checking for Ctrl+C between blocks; returns the blocks completed.
auto progress_body = [](uint64_t blocks, double ms, Callable cb, uint64_t every) {
  // `every` and the total `blocks` go to Progress. Each tick receives the count completed so far
  // (b + 1), so the last tick reports `blocks` itself.
  Progress progress(cb, every, blocks);
  for (uint64_t b = 0; b < blocks; ++b) {
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
    progress.tick(b + 1);
  }
  return blocks;
};
const auto kProgress = function(sig("fx_progress", arg<uint64_t>("blocks"), arg<double>("ms", 0.0),
                                    opt<Callable>("progress_callback"), arg<uint64_t>("progress_every", 0)),
                                progress_body);
KP_EXPORT_FUNCTION(fx_progress, kProgress);
// Same body and signature as fx_progress. The only difference is the callback_errors_as_runtime
// setting.
const auto kProgressRt = function(sig("fx_progress_runtime", arg<uint64_t>("blocks"), arg<double>("ms", 0.0),
                                      opt<Callable>("progress_callback"), arg<uint64_t>("progress_every", 0)),
                                  progress_body)
                             .callback_errors_as_runtime();
KP_EXPORT_FUNCTION(fx_progress_runtime, kProgressRt);

const auto kCallback = function(sig("fx_callback3", opt<Callable>("cb")), [](Callable cb) {
  // Tries a three-argument call first, passing true as the extra flag. If that call returns true,
  // the result is 3.
  CallbackArg three[] = {CallbackArg::integer(1), CallbackArg::integer(2), CallbackArg::real(0.5)};
  if (call_callback(cb, three, true)) return 3;
  // Otherwise the callback is called again with two arguments, and the result is 2.
  CallbackArg two[] = {CallbackArg::integer(1), CallbackArg::integer(2)};
  call_callback(cb, two);
  return 2;
});
KP_EXPORT_FUNCTION(fx_callback3, kCallback);

// ------------------------------------------------------------ services

const auto kPool = function(sig("fx_pool", arg<uint64_t>("threads"), arg<uint64_t>("tasks", 0)),
                            [](uint64_t threads, uint64_t tasks) {
                              // With `tasks` zero, the parallel run is skipped and the count of
                              // distinct threads is 0.
                              PoolHandle pool = worker_pool_for_threads(threads);
                              std::mutex m;
                              std::set<std::thread::id> seen;
                              if (tasks) {
                                pool->execute([&] {
                                  tbb::parallel_for(uint64_t(0), tasks, [&](uint64_t) {
                                    // Each task sleeps 20 ms, so the iterations run long enough to
                                    // be spread across the pool's threads. Each thread id is
                                    // recorded under the mutex.
                                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                    std::lock_guard<std::mutex> lock(m);
                                    seen.insert(std::this_thread::get_id());
                                  });
                                });
                              }
                              // Returns the pool's address as an integer, which lets tests compare
                              // pools between calls, along with its thread count and the number of
                              // distinct threads that ran tasks.
                              return std::make_tuple(reinterpret_cast<uint64_t>(pool.get()),
                                                     static_cast<uint64_t>(pool->threads()),
                                                     static_cast<uint64_t>(seen.size()));
                            });
KP_EXPORT_FUNCTION(fx_pool, kPool);

// Returns available_processors() as it is.
const auto kProcessors = function(sig("fx_processors"), []() { return available_processors(); });
KP_EXPORT_FUNCTION(fx_processors, kProcessors);

const auto kIndexList = function(
    sig("fx_index_list", arg<ArrayRef<int64_t, 1>>("values"), arg<uint64_t>("bound"), arg<std::string>("name")),
    [](ArrayRef<int64_t, 1> values, uint64_t bound, std::string name) {
      // Copies the values, then validates each one against `bound`, using `name` in any error
      // message.
      auto v = values.to_vector();
      return index_list_from_array(v, bound, name);
    });
KP_EXPORT_FUNCTION(fx_index_list, kIndexList);

const auto kEnv = function(sig("fx_env", arg<std::string>("reader"), arg<std::string>("name")),
                           [](std::string reader, std::string name) -> Ref {
                             // Each reader's result is converted with to_py and wrapped by
                             // Ref::steal.
                             if (reader == "flag") return Ref::steal(to_py(env_flag_true(name.c_str())));
                             if (reader == "debug") return Ref::steal(to_py(env_debug_flag(name.c_str())));
                             if (reader == "lower") return Ref::steal(to_py(env_lowercase_value(name.c_str())));
                             if (reader == "tristate") {
                               // The three-way switch is returned as "on", "off" or "undecided".
                               Tristate t = env_switch_tristate(name);
                               return Ref::steal(to_py(std::string(t == Tristate::On    ? "on"
                                                                   : t == Tristate::Off ? "off"
                                                                                        : "undecided")));
                             }
                             // Any other reader name fails. The whole entry is marked hold_gil.
                             fail("unknown reader");
                           })
                      .hold_gil();
KP_EXPORT_FUNCTION(fx_env, kEnv);

const auto kFormat = function(sig("fx_format", arg<std::string>("form"), arg<double>("x")),
                              [](std::string form, double x) {
                                if (form == "fixed4") return text::fixed4(x);
                                if (form == "exp4") return text::exp4(x);
                                if (form == "decimal") return text::shortest_decimal(x);
                                // "os" truncates `x` to an int error code, e.g. 2.0 gives the text
                                // for code 2.
                                if (form == "os") return text::os_error_text(static_cast<int>(x));
                                fail("unknown form");
                              });
KP_EXPORT_FUNCTION(fx_format, kFormat);

const auto kParse = function(sig("fx_parse", arg<std::string>("kind"), arg<Bytes>("text")),
                             [](std::string kind, Bytes raw) -> Ref {
                               // Views the bytes in place, without copying. The view is valid only
                               // while `raw` lives, which is the length of this call.
                               std::string_view s(reinterpret_cast<const char*>(raw.data.data()), raw.data.size());
                               if (kind == "utf8") return Ref::steal(to_py(text::utf8_valid(s)));
                               // The trimmed text is copied into a std::string before conversion.
                               if (kind == "trim") return Ref::steal(to_py(std::string(text::trim(s))));
                               if (kind == "i32") return Ref::steal(to_py(text::parse_i32(s)));
                               if (kind == "i64") return Ref::steal(to_py(text::parse_i64(s)));
                               if (kind == "u64") return Ref::steal(to_py(text::parse_u64(s)));
                               if (kind == "f64") return Ref::steal(to_py(text::parse_f64(s)));
                               if (kind == "f32") return Ref::steal(to_py(text::parse_f32(s)));
                               // Any other kind fails. The entry is marked hold_gil.
                               fail("unknown kind");
                             })
                        .hold_gil();
KP_EXPORT_FUNCTION(fx_parse, kParse);

const auto kDict = function(sig("fx_dict", arg<uint64_t>("n")), [](uint64_t n) {
                     Dict d;
                     // set returns the Dict, so the calls chain. "values" is a zero float64 array
                     // of length n.
                     d.set("n", n).set("name", std::string("rows")).set("values", OwnedArray<double>::zeros({int64_t(n)}));
                     // "missing" is set from an empty optional.
                     d.set("pair", std::make_tuple(true, 1.5)).set("missing", std::optional<int64_t>());
                     // take() hands over the finished dictionary as the return value.
                     return d.take();
                   }).hold_gil();
KP_EXPORT_FUNCTION(fx_dict, kDict);

// ------------------------------------------------------------ sites

const auto kSites = function(sig("fx_sites", arg<std::vector<SiteRecord>>("sites")),
                             [](std::vector<SiteRecord> sites) {
                               std::vector<std::tuple<std::string, int32_t, std::string, std::string>> out;
                               // Flattens each record into (chrom, pos, ref_allele, alt_allele).
                               for (auto& s : sites) out.emplace_back(s.chrom, s.pos, s.ref_allele, s.alt_allele);
                               return out;
                             });
KP_EXPORT_FUNCTION(fx_sites, kSites);

const auto kMakeSites = function(sig("fx_make_sites", arg<uint64_t>("n")), [](uint64_t n) {
  std::vector<SiteRecord> v;
  // The chromosome cycles through chr1 to chr3, and the position is i * 100. For example, i = 4
  // gives ("chr2", 400, "A", "G").
  for (uint64_t i = 0; i < n; ++i)
    v.push_back(SiteRecord{"chr" + std::to_string(i % 3 + 1), static_cast<int32_t>(i * 100), "A", "G"});
  return v;
});
KP_EXPORT_FUNCTION(fx_make_sites, kMakeSites);

// ------------------------------------------------------------ fixture class

struct Counter {
  // Holds the value the next call to next() will return.
  int64_t value;
  // Added to value on each call to next(); the constructor keeps it nonzero.
  int64_t step;
};

const auto kCounterNew = ctor<Counter>(sig("FxCounter", arg<int64_t>("start", 0), arg<int64_t>("step", 1)),
                                       [](int64_t start, int64_t step) {
                                         // A zero step is rejected with an ErrKind::Value error.
                                         if (step == 0) fail(ErrKind::Value, "step must be nonzero");
                                         return Counter{start, step};
                                       });
const auto kCounterNext = method<Counter>(sig("next"), [](Counter& c) {
  // Returns the value from before the step, so start 5 with step 2 yields 5, then 7, then 9.
  int64_t v = c.value;
  c.value += c.step;
  return v;
});
const auto kCounterAdd = method<Counter>(sig("add", arg<int64_t>("n"), arg<bool>("twice", false)),
                                         [](Counter& c, int64_t n, bool twice) {
                                           // With `twice` set, 2n is added. The new value is
                                           // returned, e.g. value 5 with add(3, twice=True) gives
                                           // 11.
                                           c.value += twice ? 2 * n : n;
                                           return c.value;
                                         });
// Sleeps with release_gil set, then returns the current value without changing it.
const auto kCounterSlow = method<Counter>(sig("slow", arg<double>("seconds")), [](Counter& c, double seconds) {
                            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
                            return c.value;
                          }).release_gil();
// Backs the "doubled" getter. The value is computed on each read, not stored.
int64_t counter_double(const Counter& c) { return 2 * c.value; }

}  // namespace

// Builds FxCounter from the constructor, three methods, two field getters and one computed getter.
KP_EXPORT_CLASS(cls_fx_counter, class_def<Counter>("FxCounter")
                                    .init<kCounterNew>()
                                    .def<kCounterNext>()
                                    .def<kCounterAdd>()
                                    .def<kCounterSlow>()
                                    .get<&Counter::value>("value")
                                    .get<&Counter::step>("step")
                                    .get<&counter_double>("doubled"));

namespace {
// The module definition has an empty doc string and size 0. It is passed to init_module together
// with g_interpreter, which starts at -1, and g_module, which starts null.
PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "kelpra_testframe", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
int64_t g_interpreter = -1;
PyObject* g_module = nullptr;
}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kelpra_testframe() {
  // Every fixture registered in this module's library, and kelpra's own
  // classes and functions from this library's copy of the kernels: tests that
  // set a kernel cap or route here (process-wide for this copy) call those, so
  // the switch acts on the code they run.
  static std::vector<const ClassEntry*> classes;
  static std::vector<const FnEntry*> functions;
  // The lists are filled only on the first call; later calls reuse them. Because they are static,
  // the pointers in `members` stay valid after this function returns.
  if (classes.empty()) {
    for (const ClassEntry* c : registered_classes()) classes.push_back(c);
    for (const FnEntry* f : registered_functions()) functions.push_back(f);
  }
  const ModuleSpec members{"kelpra_testframe", classes.data(), classes.size(), functions.data(), functions.size()};
  return init_module(members, g_def, g_interpreter, g_module);
}
