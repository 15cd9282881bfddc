// The job runner: one scan per job, the jobs in order, over the rows every
// job shares.
#include <algorithm>
#include <array>
#include <string_view>

#include "stats/gwas/gwas_unified.hpp"

namespace kp::gwas {

namespace {

// Position k is both the JobModel value and the JobScan alternative index, so model_of and
// JobList::scan rely on this order.
constexpr std::array<std::string_view, 4> kModelNames = {"lm", "lmm", "fastlmm", "farmcpu"};  // JobModel order

// Exact match only; callers pass the normalised name, and any other name gives nullopt.
std::optional<JobModel> model_of(const std::string& name) {
  for (size_t k = 0; k < kModelNames.size(); ++k)
    if (name == kModelNames[k]) return static_cast<JobModel>(k);
  return std::nullopt;
}

// No callback means no event. A failing callback is not caught, so it ends the run.
void job_event(Callable cb, const char* event, size_t index, size_t count, const GwasJobResult& job) {
  if (!cb) return;
  const CallbackArg args[] = {CallbackArg::text(event),
                              CallbackArg::integer(static_cast<int64_t>(index)),
                              CallbackArg::integer(static_cast<int64_t>(count)),
                              CallbackArg::text(job.model.c_str()),
                              CallbackArg::text(job.trait.c_str()),
                              CallbackArg::integer(0),
                              CallbackArg::integer(0)};
  call_callback(cb, args);
}

// The rows every scan shares, copied into each job's scan.
template <class T>
void share_rows(T& a, const UnifiedRunArgs& in, const std::string& out_tsv) {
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
  // Every field is the run's except out_tsv, which is the job's own path.
  a.out_tsv = out_tsv;
}

// One overload per JobScan alternative. Only lm receives step, and farmcpu receives neither step
// nor progress_every.
struct RunScan {
  const UnifiedRunArgs& in;
  const std::string& out_tsv;
  uint64_t step;
  uint64_t progress_every;

  GwasJobResult::Outcome operator()(glm::PackedTsvIn& a) const {
    share_rows(a, in, out_tsv);
    a.step = step;
    a.progress_every = progress_every;
    return RowsWritten{glm::glmf32_packed_assoc_to_tsv_run(a)};
  }
  GwasJobResult::Outcome operator()(lmm::LmmRemlPackedTsvArgs& a) const {
    share_rows(a, in, out_tsv);
    a.progress_every = progress_every;
    return RowsWritten{lmm::lmm_reml_packed_scan_to_tsv(a)};
  }
  GwasJobResult::Outcome operator()(lmm::FastLmmPackedTsvArgs& a) const {
    share_rows(a, in, out_tsv);
    a.progress_every = progress_every;
    // fastlmm reports its null fit (variance ratio and null log-likelihoods) instead of a row
    // count.
    const auto [lbd, ml0, reml0] = lmm::fastlmm_packed_scan_to_tsv(a);
    return NullModelFit{lbd, ml0, reml0};
  }
  GwasJobResult::Outcome operator()(farmcpu::FarmcpuPackedArgs& a) const {
    share_rows(a, in, out_tsv);
    return farmcpu::farmcpu_packed_driver(a);
  }
};

// Jobs given whole.
class JobList final : public JobSource {
 public:
  explicit JobList(std::vector<GwasJob> jobs) : jobs_(std::move(jobs)) {}
  size_t size() override { return jobs_.size(); }
  JobHead head(size_t i) override { return jobs_.at(i).head; }
  // The inputs are moved out, so a second scan(i) would get a moved-from value; each job is
  // scanned once.
  JobScan scan(size_t i, JobModel model) override {
    JobScan& s = jobs_.at(i).scan;
    // A stored alternative that does not match the named model fails with RuntimeError.
    if (s.index() != static_cast<size_t>(model))
      fail(ErrKind::Runtime, "jobs[" + std::to_string(i) + "] holds the inputs of another model than '" +
                                 std::string(kModelNames[static_cast<size_t>(model)]) + "'");
    return std::move(s);
  }
  void add_outputs(size_t i, OutputFiles& outs) override {
    const GwasJob& job = jobs_.at(i);
    const std::string name = "jobs[" + std::to_string(i) + "]";
    outs.file(name + ".out_tsv", job.head.out_tsv);
    // A pseudo_tsv output is added only for a farmcpu job that sets one.
    if (const auto* farm = std::get_if<farmcpu::FarmcpuPackedArgs>(&job.scan); farm && farm->pseudo_tsv)
      outs.file(name + ".pseudo_tsv", *farm->pseudo_tsv);
  }

 private:
  std::vector<GwasJob> jobs_;
};

}  // namespace

std::vector<GwasJobResult> gwas_unified_run_jobs(const UnifiedRunArgs& in, JobSource& jobs) {
  // Checked before any job is read or any event is sent.
  if (in.n_samples == 0) fail(ErrKind::Runtime, "n_samples must be > 0");
  const size_t n_jobs = jobs.size();
  {
    OutputFiles outs;
    for (size_t i = 0; i < n_jobs; ++i) jobs.add_outputs(i, outs);
    outs.refuse_shared();
  }
  std::vector<GwasJobResult> results;
  results.reserve(n_jobs);
  for (size_t i = 0; i < n_jobs; ++i) {
    JobHead head = jobs.head(i);
    GwasJobResult r;
    // Normalised before the start event, so the event carries the normalised name.
    r.model = normalize_model_name(head.model);
    r.trait = std::move(head.trait);
    r.out_tsv = std::move(head.out_tsv);
    job_event(in.progress_callback, "start", i, n_jobs, r);
    // A step of 0 becomes 1; progress_every is passed through unchanged, 0 included.
    const uint64_t step = std::max<uint64_t>(head.step.value_or(in.step), 1);
    const uint64_t progress_every = head.progress_every.value_or(in.progress_every);
    const std::optional<JobModel> model = model_of(r.model);
    // An unknown model fails after its start event, with no done event.
    if (!model) {
      std::string msg = "jobs[" + std::to_string(i) + "] has unsupported model '" + r.model + "'; expected one of: ";
      // Joins the names with ", " between them, giving "lm, lmm, fastlmm, farmcpu".
      for (size_t k = 0; k < kModelNames.size(); ++k) (msg += k ? ", " : "") += kModelNames[k];
      fail(ErrKind::Value, std::move(msg));
    }
    JobScan scan = jobs.scan(i, *model);
    // RunScan holds r.out_tsv by reference; r lives until after the visit, so the reference stays
    // valid.
    r.outcome = std::visit(RunScan{in, r.out_tsv, step, progress_every}, scan);
    // done carries i + 1, the count of finished jobs, while start carries i.
    job_event(in.progress_callback, "done", i + 1, n_jobs, r);
    results.push_back(std::move(r));
  }
  return results;
}

std::vector<GwasJobResult> gwas_unified_run_jobs(const UnifiedRunArgs& in, std::vector<GwasJob> jobs) {
  JobList list(std::move(jobs));
  return gwas_unified_run_jobs(in, list);
}

}  // namespace kp::gwas
