// Python entries of the whole-GWAS helpers: the job runner over one packed
// matrix (its body reads the job dictionaries, so it lives here), the
// trait-by-model plans and the LM-versus-LMM null decision.
#include <string>
#include <vector>

#include "py/bind.hpp"
#include "py/stats/packed/packed_py.hpp"
#include "stats/farmcpu/farmcpu.hpp"
#include "stats/glm/glm_scan.hpp"
#include "stats/gwas/gwas_unified.hpp"
#include "stats/lmm/lmm_scan.hpp"

namespace kp::py {

// A plan task as a dict with its keys in order ("route" only when present).
template <>
struct ToPy<gwas::TraitModelTask> {
  static PyObject* convert(const gwas::TraitModelTask& t) {
    Dict d;
    d.set("model", t.model);
    if (t.route) d.set("route", *t.route);
    d.set("trait", t.trait);
    d.set("trait_idx", t.trait_idx);
    d.set("model_idx", t.model_idx);
    d.set("emit_trait_header", t.emit_trait_header);
    d.set("emit_blank_after", t.emit_blank_after);
    d.set("is_farmcpu", t.is_farmcpu);
    return d.take().release();
  }
};

namespace {

// ---------------------------------------------------------------- the job runner

// The call's arguments: the job list (any object) and what every job shares.
struct UnifiedRunIn : packed::PackedArgs {
  Callable jobs;
  std::vector<std::string> chrom;
  std::vector<int64_t> pos;
  std::vector<std::string> allele0;
  std::vector<std::string> allele1;
  uint64_t step = 10000;
  uint64_t threads = 0;
  Callable progress_callback;
  uint64_t progress_every = 0;
  std::optional<ArrayRef<int64_t, 1>> row_indices;
};

[[noreturn]] void value_error(std::string msg) { fail(ErrKind::Value, std::move(msg)); }

// One job dictionary: its keys looked up (borrowed while the job runs) and
// converted as the job protocol says.
class Job {
 public:
  explicit Job(PyObject* dict) : dict_(dict) {}

  PyObject* get(const char* key) {
    PyObject* v = PyDict_GetItemString(dict_, key);  // borrowed
    if (v) held_.push_back(Ref::borrow(v));
    return v;
  }
  PyObject* required(const char* key) {
    PyObject* v = get(key);
    if (!v) value_error(std::string("gwas_packed_unified_to_tsv job missing required key '") + key + "'");
    return v;
  }
  // A required key converted as its type (TypeError from the conversion).
  template <class T>
  T convert(PyObject* v, const char* key) {
    T out{};
    if (!FromPy<T>::convert(v, out, key, borrows_)) throw PythonErrorPending{};
    return out;
  }
  template <class T>
  T need(const char* key) {
    return convert<T>(required(key), key);
  }
  // An optional array or object key: None counts as absent.
  template <class T>
  std::optional<T> maybe(const char* key) {
    PyObject* v = get(key);
    if (!v || v == Py_None) return std::nullopt;
    return convert<T>(v, key);
  }
  Callable callback(const char* key) {
    PyObject* v = get(key);
    return Callable{v == Py_None ? nullptr : v};
  }
  // Optional scalars never fail: a value that does not convert is ignored.
  std::optional<double> real(const char* key) {
    PyObject* v = get(key);
    if (!v || !(PyFloat_Check(v) || PyLong_Check(v))) return std::nullopt;
    const double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    return d;
  }
  std::optional<uint64_t> count(const char* key) {
    PyObject* v = get(key);
    if (!v || !PyLong_Check(v)) return std::nullopt;
    const unsigned long long c = PyLong_AsUnsignedLongLong(v);
    if (c == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      PyErr_Clear();
      return std::nullopt;
    }
    return static_cast<uint64_t>(c);
  }
  // A sequence of floats (not a str); anything else, or an element that does
  // not convert, counts as absent.
  std::optional<std::vector<double>> reals(const char* key) {
    PyObject* v = get(key);
    if (!v || v == Py_None || PyUnicode_Check(v) || PyBytes_Check(v)) return std::nullopt;
    std::vector<double> out;
    if (!FromPy<std::vector<double>>::convert(v, out, key, borrows_)) {
      PyErr_Clear();
      return std::nullopt;
    }
    return out;
  }
  std::optional<std::string> text(const char* key) {
    PyObject* v = get(key);
    if (!v || !PyUnicode_Check(v)) return std::nullopt;
    std::string out;
    if (!FromPy<std::string>::convert(v, out, key, borrows_)) {
      PyErr_Clear();
      return std::nullopt;
    }
    return out;
  }

 private:
  PyObject* dict_;
  std::vector<Ref> held_;
  detail::BorrowScope borrows_;
};

void job_event(Callable cb, const char* event, size_t index, size_t count, const std::string& model,
               const std::string& trait) {
  if (!cb) return;
  const CallbackArg args[] = {CallbackArg::text(event),
                              CallbackArg::integer(static_cast<int64_t>(index)),
                              CallbackArg::integer(static_cast<int64_t>(count)),
                              CallbackArg::text(model.c_str()),
                              CallbackArg::text(trait.c_str()),
                              CallbackArg::integer(0),
                              CallbackArg::integer(0)};
  call_callback(cb, args);
}

// The rows every scan shares, copied per job.
template <class T>
void share_rows(T& a, const UnifiedRunIn& in) {
  a.packed = in.packed;
  a.n_samples = in.n_samples;
  a.row_flip = in.row_flip;
  a.row_maf = in.row_maf;
  a.chrom = in.chrom;
  a.pos = in.pos;
  a.allele0 = in.allele0;
  a.allele1 = in.allele1;
  a.row_indices = in.row_indices;
  a.threads = in.threads;
}

// The job keys of the scans' sample list and progress.
template <class T>
void scan_keys(Job& job, T& a, uint64_t progress_every) {
  a.sample_indices = job.maybe<ArrayRef<int64_t, 1>>("sample_indices");
  a.progress_callback = job.callback("scan_progress_callback");
  a.progress_every = progress_every;
}

// The job keys of the mixed-model scans' variance-ratio search.
template <class T>
void search_keys(Job& job, T& a) {
  a.low = job.real("low").value_or(-5.0);
  a.high = job.real("high").value_or(5.0);
  a.max_iter = job.count("max_iter").value_or(50);
  a.tol = job.real("tol").value_or(1e-2);
  a.model = job.text("genetic_model").value_or("add");
}

// Runs a scan body with the interpreter lock released; it takes the lock
// back for its own callbacks and Ctrl+C checks.
template <class F>
auto released(F&& f) {
  GilRelease unlocked;
  return f();
}

Ref gwas_unified_run_jobs(const UnifiedRunIn& in) {
  if (in.n_samples == 0) fail(ErrKind::Runtime, "n_samples must be > 0");
  PyObject* jobs = static_cast<PyObject*>(in.jobs.obj);
  if (!jobs || !PyList_Check(jobs)) value_error("jobs must be a list of dict task objects");
  const Ref hold_jobs = Ref::borrow(jobs);
  const size_t n_jobs = static_cast<size_t>(PyList_GET_SIZE(jobs));
  Ref results = Ref::steal(PyList_New(0));
  if (!results) throw PythonErrorPending{};
  for (size_t i = 0; i < n_jobs; ++i) {
    if (i >= static_cast<size_t>(PyList_GET_SIZE(jobs))) value_error("jobs changed size during the run");
    const Ref item = Ref::borrow(PyList_GET_ITEM(jobs, static_cast<Py_ssize_t>(i)));
    const std::string at = "jobs[" + std::to_string(i) + "]";
    if (!PyDict_Check(item.get())) value_error(at + " must be a dict task object");
    Job job(item.get());
    const std::string model = gwas::normalize_model_name(job.need<std::string>("model"));
    const std::string trait = job.text("trait").value_or("");
    const std::string out_tsv = job.need<std::string>("out_tsv");
    job_event(in.progress_callback, "start", i, n_jobs, model, trait);
    const uint64_t step = std::max<uint64_t>(job.count("step").value_or(in.step), 1);
    const uint64_t progress_every = job.count("progress_every").value_or(in.progress_every);
    Dict result;
    result.set("model", model).set("trait", trait).set("out_tsv", out_tsv);
    if (model == "fastlmm") {
      lmm::FastLmmPackedTsvArgs a;
      share_rows(a, in);
      a.out_tsv = out_tsv;
      a.y = job.need<ArrayRef<double, 1>>("y");
      a.u = job.need<ArrayRef<float, 2>>("u");
      a.s = job.need<ArrayRef<float, 1>>("s");
      a.x = job.maybe<ArrayRef<double, 2>>("x");
      scan_keys(job, a, progress_every);
      search_keys(job, a);
      a.tau = job.real("tau").value_or(0.0);
      a.fixed_lbd = job.real("fixed_lbd");
      a.fixed_ml0 = job.real("fixed_ml0");
      const auto [lbd, ml0, reml0] = released([&] { return lmm::fastlmm_packed_scan_to_tsv(a); });
      result.set("lbd", lbd).set("ml0", ml0).set("reml0", reml0);
    } else if (model == "farmcpu") {
      farmcpu::FarmcpuPackedArgs a;
      share_rows(a, in);
      a.out_tsv = out_tsv;
      a.y = job.need<ArrayRef<double, 1>>("y");
      a.x_cov = job.need<ArrayRef<double, 2>>("x_cov");
      a.sample_indices = job.maybe<ArrayRef<int64_t, 1>>("sample_indices");
      a.progress_callback = job.callback("scan_progress_callback");
      a.threshold = job.real("threshold").value_or(0.05);
      a.max_iter = job.count("max_iter").value_or(30);
      a.qtn_bound = job.count("qtn_bound");
      a.nbin = job.count("nbin").value_or(5);
      if (auto bins = job.reals("szbin")) a.szbin = std::move(*bins);
      a.pseudo_tsv = job.text("pseudo_tsv");
      const farmcpu::FarmcpuRunStats r = released([&] { return farmcpu::farmcpu_packed_driver(a); });
      result.set("qtn_count", r.qtns).set("pseudo_rows", r.qtns_again).set("written_rows", r.rows);
    } else if (model == "lmm") {
      lmm::LmmRemlPackedTsvArgs a;
      share_rows(a, in);
      a.out_tsv = out_tsv;
      a.s = job.need<ArrayRef<double, 1>>("s");
      a.xcov = job.need<ArrayRef<double, 2>>("xcov");
      a.y_rot = job.need<ArrayRef<double, 1>>("y_rot");
      a.u_t = job.need<ArrayRef<float, 2>>("u_t");
      scan_keys(job, a, progress_every);
      search_keys(job, a);
      a.nullml = job.real("nullml");
      a.init_log10_lbd = job.real("init_log10_lbd");
      a.rotate_block_rows = job.count("rotate_block_rows").value_or(256);
      const uint64_t rows = released([&] { return lmm::lmm_reml_packed_scan_to_tsv(a); });
      result.set("written_rows", rows);
    } else if (model == "lm") {
      glm::PackedTsvIn a;
      share_rows(a, in);
      a.out_tsv = out_tsv;
      a.y = job.need<ArrayRef<double, 1>>("y");
      a.x = job.need<ArrayRef<double, 2>>("x");
      a.ixx = job.maybe<ArrayRef<double, 2>>("ixx");
      scan_keys(job, a, progress_every);
      a.step = step;
      const uint64_t rows = released([&] { return glm::glmf32_packed_assoc_to_tsv_run(a); });
      result.set("written_rows", rows);
    } else {
      value_error(at + " has unsupported model '" + model + "'; expected one of: lm, lmm, fastlmm, farmcpu");
    }
    job_event(in.progress_callback, "done", i + 1, n_jobs, model, trait);
    Ref r = result.take();
    if (PyList_Append(results.get(), r.get()) < 0) throw PythonErrorPending{};
  }
  return results;
}

using gwas::DispatchArgs;
using gwas::NullLrtArgs;
using gwas::ScheduleArgs;

template <class S>
auto plan_group() {
  return group(KP_ARG(S, models), KP_ARG(S, traits), KP_ARG(S, include_farmcpu, false));
}

const auto kSchedule = sig<ScheduleArgs>("gwas_trait_model_schedule", plan_group<ScheduleArgs>());
const auto kDispatch = sig<DispatchArgs>("gwas_trait_model_dispatch_v2", plan_group<DispatchArgs>(),
                                         KP_ARG(DispatchArgs, use_packed_fastlmm, true));
const auto kLrt = sig<NullLrtArgs>("gwas_lmm_lm_null_lrt_decision", KP_ARG(NullLrtArgs, y), KP_ARG(NullLrtArgs, x_cov),
                                   KP_ARG(NullLrtArgs, lmm_ml0), KP_ARG(NullLrtArgs, alpha, 0.05),
                                   KP_ARG(NullLrtArgs, boundary_mixture, true));

using U = UnifiedRunIn;
const auto kRunner = sig<U>("gwas_packed_unified_to_tsv", KP_ARG(U, jobs), packed_group<U>(), KP_ARG(U, chrom),
                            KP_ARG(U, pos), KP_ARG(U, allele0), KP_ARG(U, allele1), KP_ARG(U, step, 10000),
                            KP_ARG(U, threads, 0), progress_group<U>(), KP_OPT(U, row_indices));

}  // namespace

KP_EXPORT(function(kRunner, &gwas_unified_run_jobs).hold_gil());
KP_EXPORT(function(kDispatch, &gwas::gwas_trait_model_dispatch_v2).hold_gil());
KP_EXPORT(function(kSchedule, &gwas::gwas_trait_model_schedule).hold_gil());
KP_EXPORT(function(kLrt, &gwas::gwas_lmm_lm_null_lrt).hold_gil());

}  // namespace kp::py
