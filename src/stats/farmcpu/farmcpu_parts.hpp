// The FarmCPU building blocks as Python calls them: the REM score of the
// leads chosen by position bins, on a dense float32 or the packed genotype
// matrix, and SUPER pruning of given candidate rows. Bodies check their
// arguments in a fixed order and fail with kp::Error (RuntimeError; TypeError
// for a one-dimensional array that is not one block). The LAPACK and BLAS
// calls run at one OpenBLAS thread. Python-free.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "core/values.hpp"
#include "stats/packed/packed.hpp"

namespace kp::farmcpu {

// The delta grid of the REM score.
struct RemGridArgs {
  double delta_exp_start{-5.0};
  double delta_exp_end{5.0};
  double delta_step{0.1};
  double svd_eps{1e-8};
};

// Bin size, lead count and the p-value and position of every marker.
struct LeadArgs {
  int64_t sz{0};
  uint64_t n_lead{0};
  ArrayRef<double, 1> pvalue;
  ArrayRef<int64_t, 1> pos;
};

// farmcpu_rem_dense: g is markers by samples (any strides).
struct RemDenseIn : LeadArgs, RemGridArgs {
  ArrayRef<float, 2> g;
  ArrayRef<double, 1> y;
  ArrayRef<double, 2> x;
};
// farmcpu_rem_packed: packed row m belongs to marker m.
struct RemPackedIn : LeadArgs, RemGridArgs, packed::PackedArgs {
  ArrayRef<double, 1> y;
  ArrayRef<double, 2> x;
  std::optional<ArrayRef<int64_t, 1>> sample_indices;
};
// (score, leads in ascending order).
std::tuple<double, std::vector<uint64_t>> farmcpu_rem_dense_run(const RemDenseIn& in);
std::tuple<double, std::vector<uint64_t>> farmcpu_rem_packed_run(const RemPackedIn& in);

// farmcpu_super_dense / farmcpu_super_packed: keep flags of the candidate
// rows, True for kept.
struct SuperDenseIn {
  ArrayRef<int64_t, 1> row_indices;
  ArrayRef<double, 1> pvalue;
  ArrayRef<float, 2> g;
  double thr{0.7};
};
struct SuperPackedIn : packed::PackedArgs {
  ArrayRef<int64_t, 1> row_indices;
  ArrayRef<double, 1> pvalue;
  std::optional<ArrayRef<int64_t, 1>> sample_indices;
  double thr{0.7};
};
OwnedArray<bool> farmcpu_super_dense_run(const SuperDenseIn& in);
OwnedArray<bool> farmcpu_super_packed_run(const SuperPackedIn& in);

}  // namespace kp::farmcpu
