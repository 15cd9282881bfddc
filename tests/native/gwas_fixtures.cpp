// Test-only entry over the job runner's body: one lm job built in C++ (no
// job dictionary) and run by gwas_unified_run_jobs, as a C++ caller would.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "py/bind.hpp"
#include "stats/gwas/gwas_unified.hpp"

namespace kp::py::gwasfix {
namespace {

// Runs one job named `model` that carries lm inputs (y, x) over the given
// rows; returns (model, trait, out_tsv, written_rows) of its result.
std::tuple<std::string, std::string, std::string, uint64_t> run_lm_job(
    ArrayRef<uint8_t, 2> packed, uint64_t n_samples, ArrayRef<bool, 1> row_flip, ArrayRef<float, 1> row_maf,
    std::vector<std::string> chrom, std::vector<int64_t> pos, std::vector<std::string> allele0,
    std::vector<std::string> allele1, ArrayRef<double, 1> y, ArrayRef<double, 2> x, std::string model,
    std::string trait, std::string out_tsv, uint64_t threads, std::optional<ArrayRef<int64_t, 1>> row_indices) {
  gwas::UnifiedRunArgs run;
  run.packed = packed;
  run.n_samples = n_samples;
  run.row_flip = row_flip;
  run.row_maf = row_maf;
  run.chrom = std::move(chrom);
  run.pos = std::move(pos);
  run.allele0 = std::move(allele0);
  run.allele1 = std::move(allele1);
  run.threads = threads;
  run.row_indices = row_indices;
  glm::PackedTsvIn lm;
  lm.y = y;
  lm.x = x;
  std::vector<gwas::GwasJob> jobs;
  jobs.push_back(gwas::GwasJob{gwas::JobHead{model, trait, out_tsv, std::nullopt, std::nullopt}, lm});
  const std::vector<gwas::GwasJobResult> r = gwas::gwas_unified_run_jobs(run, std::move(jobs));
  KP_CHECK(r.size() == 1, "one job, one result");
  return {r[0].model, r[0].trait, r[0].out_tsv, std::get<gwas::RowsWritten>(r[0].outcome).rows};
}

const auto kRunLmJob = function(
    sig("gwasfix_run_lm_job", arg<ArrayRef<uint8_t, 2>>("packed"), arg<uint64_t>("n_samples"),
        arg<ArrayRef<bool, 1>>("row_flip"), arg<ArrayRef<float, 1>>("row_maf"), arg<std::vector<std::string>>("chrom"),
        arg<std::vector<int64_t>>("pos"), arg<std::vector<std::string>>("allele0"),
        arg<std::vector<std::string>>("allele1"), arg<ArrayRef<double, 1>>("y"), arg<ArrayRef<double, 2>>("x"),
        arg<std::string>("model"), arg<std::string>("trait"), arg<std::string>("out_tsv"), arg<uint64_t>("threads"),
        opt<ArrayRef<int64_t, 1>>("row_indices")),
    run_lm_job);

}  // namespace

KP_EXPORT_FUNCTION(gwasfix_run_lm_job, kRunLmJob);

}  // namespace kp::py::gwasfix
