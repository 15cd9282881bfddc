// Edge supports of ML trees: bipartitions (splits) with the bootstrap over
// resampled alignments, and SH-like local supports from resampled per-site
// quartet log-likelihoods. The entry points bootstrap_support and
// shlike_support are declared in mltree.hpp; this header adds the pieces
// the tests reach directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "stats/mltree/mltree.hpp"

namespace kp::mltree {

// ---------------------------------------------------------------- splits

// The samples on one side of an edge: ceil(n / 64) words, sample i at bit
// i % 64 of word i / 64, bits from n up zero. Canonical: the smaller side,
// or for equal sides the one whose words compare smaller from word 0 up.
using Split = std::vector<uint64_t>;

// One optional split per node: present for nodes with a parent and two
// children whose sample count is neither 0 nor n. Errors "leaf node missing
// index in split extraction", "leaf index out of range in split extraction".
std::vector<std::optional<Split>> tree_splits(const MlTree& tree, size_t n);

// ---------------------------------------------------------------- SH-like pieces

// Per listed site: a weight favouring variable, well-observed columns
// (heterozygosity of the A/C/G/T counts x observed share, x1.25 when two
// bases occur at least twice), at least 1e-8; 1e-8 with fewer than 2
// observed samples.
std::vector<double> shlike_site_weights(const Alignment& aln, std::span<const size_t> sites);
// In place: w = max(w, 1e-12)^p (p = clamp(power, 0.1, 2), 1 when not
// finite), then a share min(mix, 1) of the mean mixed into every weight
// when mix is finite and positive. Empty lists stay empty.
void shlike_weight_transform(std::vector<double>& weights, double power, double mix);
// Nodes with a parent and two children, by increasing index.
std::vector<size_t> shlike_internal_edges(const MlTree& tree);
// Clips values below the low quantile and above the high one (positions
// floor(low (n-1)) and ceil(high (n-1)) of the sorted values); arrays of
// fewer than 8 values, and quantiles (<= 0, >= 1), are left alone.
void shlike_winsorize(std::span<double> values, double low, double high);

// Per-site values of one edge and the resample rows to count over. Rows are
// `draws` positions each, row-major in `matrix`. With `centred` the row
// counts when the observed gap min(L0 - L1, L0 - L2) over all sites exceeds
// the spread (largest - second largest) of the row's sums centred on their
// expectation under the draw of the rows; otherwise when the row's sums of
// d1 and of d2 are both >= 0. l0 is read only when centred. `weights`: the
// weights the positions were drawn with (site j with probability
// max(w_j, 0) / total), empty (or not one per site, or with no positive
// finite total) for uniform draws.
struct ShlikeRows {
  std::span<const double> l0, d1, d2;
  std::span<const uint32_t> matrix;
  size_t draws;
  bool centred;
  std::span<const double> weights{};
};
// Rows [first, end) that favour the current pairing. About 2 gathered adds
// per position (3 when centred).
uint64_t shlike_count(const ShlikeRows& rows, size_t first, size_t end);

}  // namespace kp::mltree
