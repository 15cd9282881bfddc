// Whole-GWAS helpers: the job runner that takes a list of lm, lmm, fastlmm
// and farmcpu jobs over one packed matrix to their association tables, the
// trait-by-model plans a driver walks, and the likelihood-ratio test of the
// mixed against the fixed-effect null model that tells whether a trait needs
// the mixed model. Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "core/paths.hpp"
#include "core/values.hpp"
#include "stats/farmcpu/farmcpu.hpp"
#include "stats/glm/glm_scan.hpp"
#include "stats/lmm/lmm_scan.hpp"
#include "stats/packed/packed.hpp"

namespace kp::gwas {

// ---------------------------------------------------------------- job runner

// What every job of a run shares: the packed matrix and its per-row
// statistics, the site columns (one entry per scanned row, in row_indices
// order when given), the row selection and the thread count of every scan,
// the defaults of the jobs' step and progress_every, and the callback of the
// job events.
struct UnifiedRunArgs : packed::PackedArgs {
  std::vector<std::string> chrom;
  std::vector<int64_t> pos;
  std::vector<std::string> allele0;
  std::vector<std::string> allele1;
  uint64_t step{10000};  // markers per block of the lm scan
  uint64_t threads{0};
  Callable progress_callback;  // ("start" | "done", job number, job count, model, trait, 0, 0)
  uint64_t progress_every{0};
  std::optional<ArrayRef<int64_t, 1>> row_indices;
};

// The keys every job has. model is taken as given (the runner normalises
// it); step and progress_every fall back to the run's values.
struct JobHead {
  std::string model;
  std::string trait;
  std::string out_tsv;
  std::optional<uint64_t> step;
  std::optional<uint64_t> progress_every;
};

// The models a job may name, in the order of JobScan's alternatives.
enum class JobModel : size_t { Lm, Lmm, FastLmm, Farmcpu };

// A job's own inputs: the input struct of the scan that serves its model,
// with the model's keys filled and the rest at the struct's defaults. The
// runner sets the shared rows, site columns, row selection, threads,
// out_tsv and (where the scan has them) step and progress_every itself.
using JobScan = std::variant<glm::PackedTsvIn, lmm::LmmRemlPackedTsvArgs, lmm::FastLmmPackedTsvArgs,
                             farmcpu::FarmcpuPackedArgs>;

// What a finished job reports beside its model, trait and table.
struct RowsWritten {  // lm, lmm
  uint64_t rows = 0;
};
struct NullModelFit {  // fastlmm: the variance ratio and the null log-likelihoods
  double lbd = 0, ml0 = 0, reml0 = 0;
};
struct GwasJobResult {
  std::string model;  // normalised
  std::string trait;
  std::string out_tsv;
  using Outcome = std::variant<RowsWritten, NullModelFit, farmcpu::FarmcpuRunStats>;
  Outcome outcome;
};

// Where a run takes its jobs from, one at a time and in order, so that a job
// is read only once the jobs before it have finished: size() once when the
// run begins, then for each job head(i) before its "start" event and
// scan(i, model) after it. Each may fail (kp::Error or PythonErrorPending);
// what a job's inputs view must stay valid until the next head() call.
class JobSource {
 public:
  virtual ~JobSource() = default;
  virtual size_t size() = 0;
  virtual JobHead head(size_t i) = 0;
  virtual JobScan scan(size_t i, JobModel model) = 0;
  // Adds the output paths job i names ("jobs[{i}].out_tsv", and
  // "jobs[{i}].pseudo_tsv" for a farmcpu job) as far as they can be read;
  // a job that cannot be read adds nothing here and fails when it is run.
  virtual void add_outputs(size_t i, OutputFiles& outs) = 0;
};

// A job given whole, for callers in C++.
struct GwasJob {
  JobHead head;
  JobScan scan;
};

// Runs the jobs in order on the calling thread: fails with "n_samples must be
// > 0" (RuntimeError) first, then (ValueError, before any event or file) when
// two outputs of the jobs name one file; for each job, reads its head, sends "start",
// picks its scan by the normalised model name ("jobs[{i}] has unsupported
// model '{model}'; expected one of: lm, lmm, fastlmm, farmcpu", ValueError,
// after "start"), reads its inputs, runs the scan, sends "done". The first
// failure (of the source, a scan or the callback) ends the run unchanged;
// the tables of earlier jobs stay written. Called without the interpreter
// lock: the scans and the job events take it only for their callbacks and
// Ctrl+C checks.
std::vector<GwasJobResult> gwas_unified_run_jobs(const UnifiedRunArgs& in, JobSource& jobs);
// The same over jobs given whole (a job whose inputs belong to another
// model than its name fails with RuntimeError).
std::vector<GwasJobResult> gwas_unified_run_jobs(const UnifiedRunArgs& in, std::vector<GwasJob> jobs);

// ---------------------------------------------------------------- plans

// One (trait, model) task of a plan, traits outer and models inner. route is
// present in dispatch plans only: "lm_packed", "lmm_packed",
// "fastlmm_packed" or "fastlmm_stream", "farmcpu".
struct TraitModelTask {
  std::string model;
  std::optional<std::string> route;
  std::string trait;
  int64_t trait_idx = 0;
  int64_t model_idx = 0;
  bool emit_trait_header = false;  // first model of its trait
  bool emit_blank_after = false;   // last model of a trait that is not the last
  bool is_farmcpu = false;
};

// Model names trimmed (Unicode white space) and ASCII-lower-cased.
std::string normalize_model_name(const std::string& name);

struct ScheduleArgs {
  std::vector<std::string> models;
  std::vector<std::string> traits;
  bool include_farmcpu{false};
};
// Every non-empty model name (normalised, duplicates kept), then "farmcpu"
// when asked, for every trimmed trait.
std::vector<TraitModelTask> gwas_trait_model_schedule(const ScheduleArgs& a);

struct DispatchArgs : ScheduleArgs {
  bool use_packed_fastlmm{true};
};
// As the schedule, keeping only "lm", "lmm" and "fastlmm" (then "farmcpu"
// when asked), each task with its route.
std::vector<TraitModelTask> gwas_trait_model_dispatch_v2(const DispatchArgs& a);

// ---------------------------------------------------------------- null LRT

struct NullLrtArgs {
  ArrayRef<double, 1> y;
  ArrayRef<double, 2> x_cov;  // n x p_cov, no intercept column; any layout
  double lmm_ml0{0};
  double alpha{0.05};
  bool boundary_mixture{true};
};
// (use_lm, lrt, p, ll_lm): ll_lm the Gaussian ML log-likelihood of the OLS
// fit of y on [1 x_cov] (X'X by Cholesky, with a 1e-8 ridge when that fails);
// lrt = max(2 (lmm_ml0 - ll_lm), 0) (0 when not finite); p its chi-square(1)
// tail (1 at lrt = 0), halved under the boundary mixture when lrt > 0, in
// [2.2250738585072014e-308, 1]; use_lm = p >= alpha. Failures (RuntimeError):
// "lmm_ml0 must be finite", "alpha must be in (0,1)", "x_cov rows must equal
// len(y)", "insufficient samples: require n > p_cov + 1", "failed to compute
// LM null log-likelihood"; a strided y is a TypeError.
std::tuple<bool, double, double, double> gwas_lmm_lm_null_lrt(const NullLrtArgs& a);

}  // namespace kp::gwas
