// Folder stats/farmcpu: FarmCPU (its numeric parts, REM and linkage pruning, in math/farmcpu/).
//   farmcpu.hpp    the driver, the pseudo-QTN scan and the table writer
//   farmcpu_parts.hpp  the dense and packed pruning bodies
// Python (entries in py/stats/farmcpu/farmcpu_py.cpp): farmcpu_rem_dense, farmcpu_rem_packed,
//   farmcpu_super_dense, farmcpu_super_packed, farmcpu_packed_to_tsv, farmcpu_write_assoc_tsv.
//
// FarmCPU association on the packed genotype matrix: the driver of the
// iterative scans (its body, also called by the unified GWAS runner), the
// marker scan with pseudo-QTN covariates it repeats, and the table writer
// for callers that run their own loop. Python-free; failures are kp::Error
// (RuntimeError unless marked), a progress callback's exception and Ctrl+C
// pass through unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/selection.hpp"
#include "core/values.hpp"

namespace kp::farmcpu {

// ---------------------------------------------------------------- driver

// The arguments of farmcpu_packed_driver, in the Python function's order,
// converted: arrays borrowed, lists and texts owned. Per-marker inputs
// (chrom, pos, allele0, allele1, row_flip, row_maf) hold one entry per
// scanned marker (row_indices order when given).
struct FarmcpuPackedArgs {
  ArrayRef<double, 1> y;
  ArrayRef<double, 2> x_cov;
  std::vector<std::string> chrom;
  std::vector<int64_t> pos;
  std::vector<std::string> allele0;
  std::vector<std::string> allele1;
  ArrayRef<uint8_t, 2> packed;
  uint64_t n_samples{0};
  ArrayRef<bool, 1> row_flip;
  ArrayRef<float, 1> row_maf;
  std::string out_tsv;
  std::optional<ArrayRef<int64_t, 1>> sample_indices;
  std::optional<ArrayRef<int64_t, 1>> row_indices;
  double threshold{0.05};
  uint64_t max_iter{30};
  std::optional<uint64_t> qtn_bound;
  uint64_t nbin{5};
  std::vector<double> szbin{500000.0, 5000000.0, 50000000.0};
  uint64_t threads{0};
  Callable progress_callback;
  std::optional<std::string> pseudo_tsv;
};

// (rows written to out_tsv, final pseudo-QTN count, the same count again).
struct FarmcpuRunStats {
  uint64_t rows = 0;
  uint64_t qtns = 0;
  uint64_t qtns_again = 0;
};

// Runs FarmCPU: scans of every marker with [1 | x_cov | pseudo-QTN dosages]
// as covariates, new pseudo-QTNs by position bins scored by the REM
// likelihood and pruned by SUPER, until the set repeats, nothing reaches
// threshold / m or max(max_iter, 1) iterations ran; then a last scan is
// written to out_tsv and, when pseudo_tsv is given and the set is not
// empty, the pseudo-QTN rows to pseudo_tsv; the two tables replace earlier
// files together, only once both are complete. Outputs naming an input (or
// pseudo_tsv naming out_tsv) are refused first (ValueError). Parallel steps
// run on the pool of `threads`; progress_callback(iteration, limit) after
// each iteration, with a Ctrl+C check, only when a callback is given. Runs
// without the interpreter lock (progress points take it for the moment).
FarmcpuRunStats farmcpu_packed_driver(const FarmcpuPackedArgs& args);

// ---------------------------------------------------------------- settings

// Chromosome codes (distinct names sorted bytewise, numbered from 0) times
// 10^12 plus the position, saturating at the int64 limits.
std::vector<int64_t> farmcpu_position_keys(const std::vector<std::string>& chrom, const std::vector<int64_t>& pos);
// The largest lead count: the given bound, else floor(sqrt(n / log10 n)) for
// n >= 3, else 1; at least 1.
uint64_t farmcpu_qtn_bound(std::optional<uint64_t> given, uint64_t n);
// Multiples of max(bound / max(nbin, 1), 1) up to the bound.
std::vector<uint64_t> farmcpu_lead_counts(uint64_t bound, uint64_t nbin);
// The finite positive sizes rounded half away from zero (at least 1), or
// 500000, 5000000, 50000000 when none is.
std::vector<int64_t> farmcpu_bin_sizes(const std::vector<double>& szbin);

// The candidates (ascending) that stay from the second iteration on: those
// in the current set `qtns` (ascending) and those whose p-value is finite
// and strictly below the cutoff.
std::vector<uint64_t> farmcpu_keep_candidates(const std::vector<uint64_t>& cand, const std::vector<uint64_t>& qtns,
                                              std::span<const double> pvalue, double cutoff);

// ---------------------------------------------------------------- scan

// The marker scan with covariates C (n x c, row-major) over the packed rows
// of markers 0..m-1 (marker r in packed row lookup[r], or r): per marker
// c + 3 values, beta, se, the c covariate p-values and the marker's p-value
// (NaN where the test has none). The covariate inverse is the exactly
// symmetric pseudo-inverse of C'C. "n too small for LM core: n={}, q={}"
// when c + 1 >= n. Runs on the calling task arena.
struct FarmcpuScanInput {
  std::span<const double> y;
  const SampleSelection* samples = nullptr;
  std::span<const uint8_t> packed;
  uint64_t bytes_per_snp = 0;
  const uint64_t* lookup = nullptr;  // m entries, or none
  uint64_t m = 0;
  std::span<const bool> row_flip;
  std::span<const float> row_maf;
};
std::vector<double> farmcpu_glm_scan(const FarmcpuScanInput& in, const std::vector<double>& c_matrix, uint64_t c);

// C = [X | dosages of the markers S], the design of every scan: X n x p row-major.
std::vector<double> farmcpu_decode_qtn_rows(const FarmcpuScanInput& in, std::span<const double> x, uint64_t p,
                                            std::span<const uint64_t> qtns);

// ---------------------------------------------------------------- writer

// farmcpu_write_assoc_tsv: writes the table of ready-made statistics (plrt
// from beta / se with n_obs and df) and, with qtn_idx and pseudo_tsv, the rows
// of the listed markers (first appearance, valid indices only) to a second
// table; returns (m, rows in the second table). Both tables replace earlier
// files together, once both are complete. Synchronous.
struct FarmcpuWriteArgs {
  std::vector<std::string> chrom;
  std::vector<int64_t> pos;
  std::vector<std::string> allele0;
  std::vector<std::string> allele1;
  ArrayRef<float, 1> maf;
  ArrayRef<double, 1> beta;
  ArrayRef<double, 1> se;
  ArrayRef<double, 1> pwald;
  uint64_t n_obs{0};
  uint64_t df{0};
  std::string out_tsv;
  std::optional<ArrayRef<int64_t, 1>> qtn_idx;
  std::optional<std::string> pseudo_tsv;
};
std::tuple<uint64_t, uint64_t> farmcpu_write_assoc_tsv_body(const FarmcpuWriteArgs& args);

}  // namespace kp::farmcpu
