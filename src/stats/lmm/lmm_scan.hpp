// Mixed-model association scans over the packed genotype matrix: FaST-LMM
// (the variance ratio fitted once on the null model, or given, and every
// marker tested at it) and REML (the ratio refitted for every marker), into
// result arrays or association tables.
//
// Every scan decodes blocks of selected packed rows into centred float32
// markers (flip, imputation of missing calls as 2 * maf, genetic model,
// centring on the row mean), rotates them by U^T (math/lmm.hpp,
// rotate_marker_block) and tests each rotated row with the mixed-model
// core's per-marker kernels. Results do not depend on `threads`: rotation is
// the same chain of operations for any split, the FaST-LMM test is a pure
// function of its row, and every REML search starts at init_log10_lbd or
// the midpoint, whatever the markers around it (a run of one marker each).
//
// Bodies check their arguments in a fixed order and fail with kp::Error
// (RuntimeError; TypeError "The given array is not contiguous" for a strided
// 1-D array) before any file is created. Between chunks of
// `progress_every` markers they check for Ctrl+C (the REML array scan only
// when a callback is given) and call the callback; its exception, or the
// interrupt, ends the scan. A table scan that stops early still joins its
// writer before returning: the file then holds the header and the blocks
// sent so far. Python-free; also the bodies the unified GWAS runner calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/values.hpp"
#include "stats/packed/packed.hpp"

namespace kp::lmm {

// The site columns and path of a table scan: one entry per scanned row.
struct AssocTableArgs {
  std::vector<std::string> chrom;
  std::vector<int64_t> pos;
  std::vector<std::string> allele0;
  std::vector<std::string> allele1;
  std::string out_tsv;
};

// FaST-LMM: u (n_samples x k eigenvectors, C order), s (k eigenvalues), the
// trait y of the analysed samples and optional covariates x (C order; the
// intercept is added). tau is a ridge added to every eigenvalue.
struct FastLmmPackedArgs : packed::PackedArgs, ProgressArgs {
  ArrayRef<float, 2> u;
  ArrayRef<float, 1> s;
  ArrayRef<double, 1> y;
  std::optional<ArrayRef<double, 2>> x;
  std::optional<ArrayRef<int64_t, 1>> sample_indices;
  std::optional<ArrayRef<int64_t, 1>> row_indices;
  double low{-5.0};
  double high{5.0};
  uint64_t max_iter{50};
  double tol{1e-2};
  double tau{0.0};
  uint64_t threads{0};
  std::string model{"add"};
  std::optional<double> fixed_lbd;
  std::optional<double> fixed_ml0;
};
struct FastLmmPackedTsvArgs : FastLmmPackedArgs, AssocTableArgs {};

// (lbd, ml0, reml0, result): result (m, 4) = beta, se, pwald, plrt per
// selected row.
std::tuple<double, double, double, OwnedArray<double>> fastlmm_packed_scan(const FastLmmPackedArgs& a);
// Writes the 9-column table; returns (lbd, ml0, reml0).
std::tuple<double, double, double> fastlmm_packed_scan_to_tsv(const FastLmmPackedTsvArgs& a);

// REML per marker: eigenvalues s, rotated covariates xcov (every fixed
// effect, intercept included), rotated trait y_rot and U^T (n x n).
struct LmmRemlPackedArgs : packed::PackedArgs, ProgressArgs {
  ArrayRef<double, 1> s;
  ArrayRef<double, 2> xcov;
  ArrayRef<double, 1> y_rot;
  ArrayRef<float, 2> u_t;
  std::optional<ArrayRef<int64_t, 1>> sample_indices;
  std::optional<ArrayRef<int64_t, 1>> row_indices;
  double low{-5.0};
  double high{5.0};
  uint64_t max_iter{50};
  double tol{1e-2};
  uint64_t threads{0};
  std::string model{"add"};
  std::optional<double> nullml;
  std::optional<double> init_log10_lbd;
  uint64_t rotate_block_rows{256};
};
struct LmmRemlPackedTsvArgs : LmmRemlPackedArgs, AssocTableArgs {};

// (m, 3) beta, se, pwald per selected row, or (m, 4) with plrt when nullml is given.
OwnedArray<double> lmm_reml_packed_scan(const LmmRemlPackedArgs& a);
// Writes the table (plrt column exactly when nullml is given); returns m.
uint64_t lmm_reml_packed_scan_to_tsv(const LmmRemlPackedTsvArgs& a);

}  // namespace kp::lmm
