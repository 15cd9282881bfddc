// Python entries of the whole-GWAS helpers: the job runner over one packed
// matrix (each job dictionary converted by its model's key declaration), the
// trait-by-model plans and the LM-versus-LMM null decision.
#include <optional>
#include <string>
#include <vector>

#include "py/bind.hpp"
#include "py/stats/packed/packed_py.hpp"
#include "stats/gwas/gwas_unified.hpp"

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

// A finished job as a dict: model, trait, out_tsv, then its model's counts.
template <>
struct ToPy<gwas::GwasJobResult> {
  static PyObject* convert(const gwas::GwasJobResult& r) {
    Dict d;
    d.set("model", r.model).set("trait", r.trait).set("out_tsv", r.out_tsv);
    if (const auto* w = std::get_if<gwas::RowsWritten>(&r.outcome)) {
      d.set("written_rows", w->rows);
    } else if (const auto* f = std::get_if<gwas::NullModelFit>(&r.outcome)) {
      d.set("lbd", f->lbd).set("ml0", f->ml0).set("reml0", f->reml0);
    } else {
      const auto& s = std::get<farmcpu::FarmcpuRunStats>(r.outcome);
      d.set("qtn_count", s.qtns).set("pseudo_rows", s.qtns_again).set("written_rows", s.rows);
    }
    return d.take().release();
  }
};

namespace {

// ---------------------------------------------------------------- the job runner

// The call's arguments: the job list (any object; the runner refuses what is
// not a list) and what every job shares.
struct UnifiedRunIn : gwas::UnifiedRunArgs {
  Callable jobs;
};

using U = UnifiedRunIn;
const auto kRunner = sig<U>("gwas_packed_unified_to_tsv", KP_ARG(U, jobs), packed_group<U>(), KP_ARG(U, chrom),
                            KP_ARG(U, pos), KP_ARG(U, allele0), KP_ARG(U, allele1), KP_DEF(U, step),
                            KP_DEF(U, threads), progress_group<U>(), KP_OPT(U, row_indices));

// The job dictionaries' keys. Absent keys leave the scans' own defaults.
const std::string kJob = std::string(kRunner.name) + " job";

using Head = gwas::JobHead;
const auto kHeadKeys = dict_sig<Head>(kJob, KP_KEY(Head, model), KP_LOOSE_KEY(Head, trait), KP_KEY(Head, out_tsv),
                                      KP_LOOSE_KEY(Head, step), KP_LOOSE_KEY(Head, progress_every));

// The sample selection and the scan's own progress callback.
template <class S>
auto scan_keys() {
  return group(KP_OPT_KEY(S, sample_indices), opt_key<&S::progress_callback>("scan_progress_callback"));
}
// The mixed models' variance-ratio search and genetic model.
template <class S>
auto search_keys() {
  return group(KP_LOOSE_KEY(S, low), KP_LOOSE_KEY(S, high), KP_LOOSE_KEY(S, max_iter), KP_LOOSE_KEY(S, tol),
               loose_key<&S::model>("genetic_model"));
}

using Lm = glm::PackedTsvIn;
const auto kLmKeys = dict_sig<Lm>(kJob, KP_KEY(Lm, y), KP_KEY(Lm, x), KP_OPT_KEY(Lm, ixx), scan_keys<Lm>());

using Lmm = lmm::LmmRemlPackedTsvArgs;
const auto kLmmKeys =
    dict_sig<Lmm>(kJob, KP_KEY(Lmm, s), KP_KEY(Lmm, xcov), KP_KEY(Lmm, y_rot), KP_KEY(Lmm, u_t), scan_keys<Lmm>(),
                  search_keys<Lmm>(), KP_LOOSE_KEY(Lmm, nullml), KP_LOOSE_KEY(Lmm, init_log10_lbd),
                  KP_LOOSE_KEY(Lmm, rotate_block_rows));

using Fast = lmm::FastLmmPackedTsvArgs;
const auto kFastKeys =
    dict_sig<Fast>(kJob, KP_KEY(Fast, y), KP_KEY(Fast, u), KP_KEY(Fast, s), KP_OPT_KEY(Fast, x), scan_keys<Fast>(),
                   search_keys<Fast>(), KP_LOOSE_KEY(Fast, tau), KP_LOOSE_KEY(Fast, fixed_lbd),
                   KP_LOOSE_KEY(Fast, fixed_ml0));

using Farm = farmcpu::FarmcpuPackedArgs;
const auto kPseudoKey = KP_LOOSE_KEY(Farm, pseudo_tsv);
const auto kFarmKeys =
    dict_sig<Farm>(kJob, KP_KEY(Farm, y), KP_KEY(Farm, x_cov), scan_keys<Farm>(), KP_LOOSE_KEY(Farm, threshold),
                   KP_LOOSE_KEY(Farm, max_iter), KP_LOOSE_KEY(Farm, qtn_bound), KP_LOOSE_KEY(Farm, nbin),
                   KP_LOOSE_KEY(Farm, szbin), kPseudoKey);
// The farmcpu job's second table alone, read as the job itself reads it.
const auto kFarmOutputKeys = dict_sig<Farm>(kJob, kPseudoKey);

// The jobs of a Python list, each dictionary converted when the runner asks
// for it (the runner itself runs without the lock; each read takes it). The
// values of the current job are held, and its arrays borrowed, until the
// next job is read. Created and destroyed with the lock held.
class DictJobs final : public gwas::JobSource {
 public:
  explicit DictJobs(Callable jobs) : list_(static_cast<PyObject*>(jobs.obj)) {}
  ~DictJobs() override {
    GilReacquire lock;
    release_job();
  }

  size_t size() override {
    GilReacquire lock;
    if (!list_ || !PyList_Check(list_)) fail(ErrKind::Value, "jobs must be a list of dict task objects");
    return static_cast<size_t>(PyList_GET_SIZE(list_));
  }

  gwas::JobHead head(size_t i) override {
    GilReacquire lock;
    release_job();
    if (i >= static_cast<size_t>(PyList_GET_SIZE(list_))) fail(ErrKind::Value, "jobs changed size during the run");
    item_ = Ref::borrow(PyList_GET_ITEM(list_, static_cast<Py_ssize_t>(i)));
    if (!PyDict_Check(item_.get()))
      fail(ErrKind::Value, "jobs[" + std::to_string(i) + "] must be a dict task object");
    scope_.emplace();
    return read(kHeadKeys);
  }

  void add_outputs(size_t i, OutputFiles& outs) override {
    GilReacquire lock;
    if (!list_ || !PyList_Check(list_) || i >= static_cast<size_t>(PyList_GET_SIZE(list_))) return;
    PyObject* job = PyList_GET_ITEM(list_, static_cast<Py_ssize_t>(i));
    if (!PyDict_Check(job)) return;
    // The job's own key declarations, so that the paths checked here are the
    // paths its scan writes; a job that does not convert is left to fail
    // when it is run.
    DictScope scope;
    Head head{};
    if (!from_dict(kHeadKeys, job, head, scope)) {
      PyErr_Clear();
      return;
    }
    const std::string name = "jobs[" + std::to_string(i) + "]";
    outs.file(name + ".out_tsv", head.out_tsv);
    if (gwas::normalize_model_name(head.model) != "farmcpu") return;
    Farm farm{};
    if (!from_dict(kFarmOutputKeys, job, farm, scope)) {
      PyErr_Clear();
      return;
    }
    if (farm.pseudo_tsv) outs.file(name + ".pseudo_tsv", *farm.pseudo_tsv);
  }

  gwas::JobScan scan(size_t, gwas::JobModel model) override {
    GilReacquire lock;
    switch (model) {
      case gwas::JobModel::Lm: return read(kLmKeys);
      case gwas::JobModel::Lmm: return read(kLmmKeys);
      case gwas::JobModel::FastLmm: return read(kFastKeys);
      case gwas::JobModel::Farmcpu: return read(kFarmKeys);
    }
    throw Panic("unknown job model");
  }

 private:
  template <class S>
  S read(const DictSig<S>& keys) {
    S out{};
    if (!from_dict(keys, item_.get(), out, *scope_)) throw PythonErrorPending{};
    return out;
  }
  void release_job() {
    scope_.reset();
    item_ = Ref();
  }

  PyObject* list_;  // borrowed from the call's arguments
  Ref item_;
  std::optional<DictScope> scope_;
};

std::vector<gwas::GwasJobResult> gwas_packed_unified_to_tsv(const UnifiedRunIn& in) {
  DictJobs jobs(in.jobs);
  GilRelease unlocked;
  return gwas::gwas_unified_run_jobs(in, jobs);
}

using gwas::DispatchArgs;
using gwas::NullLrtArgs;
using gwas::ScheduleArgs;

template <class S>
auto plan_group() {
  return group(KP_ARG(S, models), KP_ARG(S, traits), KP_DEF(S, include_farmcpu));
}

const auto kSchedule = sig<ScheduleArgs>("gwas_trait_model_schedule", plan_group<ScheduleArgs>());
const auto kDispatch = sig<DispatchArgs>("gwas_trait_model_dispatch_v2", plan_group<DispatchArgs>(),
                                         KP_DEF(DispatchArgs, use_packed_fastlmm));
const auto kLrt = sig<NullLrtArgs>("gwas_lmm_lm_null_lrt_decision", KP_ARG(NullLrtArgs, y), KP_ARG(NullLrtArgs, x_cov),
                                   KP_ARG(NullLrtArgs, lmm_ml0), KP_DEF(NullLrtArgs, alpha),
                                   KP_DEF(NullLrtArgs, boundary_mixture));

}  // namespace

KP_EXPORT(function(kRunner, &gwas_packed_unified_to_tsv).hold_gil());
KP_EXPORT(function(kDispatch, &gwas::gwas_trait_model_dispatch_v2).hold_gil());
KP_EXPORT(function(kSchedule, &gwas::gwas_trait_model_schedule).hold_gil());
KP_EXPORT(function(kLrt, &gwas::gwas_lmm_lm_null_lrt).hold_gil());

}  // namespace kp::py
