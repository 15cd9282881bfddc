// Folder stats/tree: distance trees from genotype alignments.
//   tree.hpp        everything the folder offers (this header)
//   settings.cpp    setting readers, the thread rule and the per-call pool
//   newick.cpp      node arena text: label quoting and the Newick writer
//   distances.cpp   taxon bit-plane profiles, p-distances, the JC69 matrix
//   nj.cpp          the neighbour-joining driver, exact NJ, NJ from a matrix
//   lower_tri.cpp   the packed lower-triangular store and its exact searches
//   lazyq.cpp       lazy-Q NJ on that store
//   rapid_core.cpp  the rapid lower-triangular NJ core and its modes
//   alignment.cpp   genotype chunks to nucleotide alignments (IUPAC codes)
// Python (entries in py/stats/tree/tree_py.cpp): geno_chunk_to_alignment_u8,
//   geno_chunk_to_alignment_u8_sites, geno_chunk_to_alignment_u8_siteinfo,
//   nj_newick_from_alignment_u8, nj_newick_from_distance_matrix.
//
// Python-free; every failure is a kp::Error message that the entries raise
// as ValueError. Results never depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common.hpp"
#include "core/values.hpp"
#include "io/site.hpp"

namespace kp::tree {

// ---------------------------------------------------------------- settings

// Tuning settings from the environment, read afresh at every call. A value
// that is unset or not valid UTF-8 is absent and gives the default.
// u64: trimmed, an optional '+', decimal digits, no overflow; else default.
uint64_t tree_env_u64(const char* key, uint64_t def);
// The same syntax; nothing when absent or malformed.
std::optional<uint64_t> tree_env_opt_u64(const char* key);
// Trimmed standard decimal (infinities and NaN pass through); else default.
double tree_env_f64(const char* key, double def);
// Absent: the default. Present: true exactly for "1", "y", "on", "yes",
// "true" (trimmed, ASCII case ignored), false for anything else ("" too).
bool tree_env_bool(const char* key, bool def);

// Non-zero unchanged; 0 gives the processors available to the process.
uint64_t resolve_thread_count(uint64_t threads);

// One whole line to standard error in as few writes as the system takes
// (one, normally), so that lines of concurrent calls do not interleave.
void write_stderr_line(const std::string& line);

// The checks every tree-from-alignment call makes first, in this order:
// at least 2 samples, at least one site, one ID per sample, max_taxa > 0 and
// not exceeded ("...; <cost_note>" closes that message).
void check_alignment_shape(uint64_t n_samples, uint64_t n_sites, uint64_t n_ids, uint64_t max_taxa,
                           const char* cost_note);
// Tree readers refuse a Newick text with a repeated leaf: the first ID that
// repeats an earlier one is Error "duplicate sample_ids entry '<id>'
// (positions <i> and <j>)".
void check_unique_sample_ids(const std::vector<std::string>& ids);

// The pool of one tree call: none (serial loops on the calling thread) for a
// resolved count below 2, else a pool built for the call and dropped with it,
// of that many workers up to one per available processor (a larger count
// runs with one per processor; see Parallel::per_call).
// A failed build is Error "failed to create thread pool: <reason>".
struct TreePool {
  std::optional<Parallel> par;
  bool serial() const { return !par.has_value(); }
  // Runs f(begin, end) over [0, n): serially as one range, or split over
  // the pool's workers (each range any size; callers write per index).
  template <class F>
  void for_range(size_t n, F&& f) const;
};
TreePool tree_pool(uint64_t threads);

// ---------------------------------------------------------------- Newick

// A node of a distance tree: a leaf (label) or an internal node with two
// children (arena indices) and the lengths of the edges down to them.
struct NjNode {
  bool leaf{true};
  std::string label;
  size_t left{0}, right{0};
  double left_len{0.0}, right_len{0.0};
  static NjNode make_leaf(std::string l) {
    NjNode n;
    n.label = std::move(l);
    return n;
  }
  static NjNode make_join(size_t l, size_t r, double ll, double rl) {
    NjNode n;
    n.leaf = false;
    n.left = l;
    n.right = r;
    n.left_len = ll;
    n.right_len = rl;
    return n;
  }
};

// The label as it stands in Newick text: bare when every byte is an ASCII
// letter or digit, '-', '.' or '_' (empty stays empty); otherwise wrapped in
// single quotes with each apostrophe doubled.
std::string quote_newick_label(std::string_view label);
// Appends the subtree at arena[index] (depth first, left before right,
// lengths with ten decimals); no terminating ';'. An explicit stack, so a
// caterpillar of any depth is fine. A child index outside the arena panics.
void write_newick(std::string& out, size_t index, const std::vector<NjNode>& arena);

// ---------------------------------------------------------------- distances

// Presence bit-planes of one alignment row: A, C, G, T, W words each; site k
// is bit k%64 of word k/64; bits past the last site are 0. Bytes other than
// a/c/g/t (either case) set no plane: the site is unobserved.
struct TaxonProfile {
  std::vector<uint64_t> a, c, g, t;
};
std::vector<TaxonProfile> build_taxon_profiles(const ArrayRef<uint8_t, 2>& aln, const TreePool& pool);

struct PDistance {
  double p;
  uint64_t overlap;
};
// Mismatch proportion over the sites observed in both taxa; nothing when the
// overlap is 0 or below min_overlap. About 4W word operations.
std::optional<PDistance> pdistance_bitplanes(const TaxonProfile& x, const TaxonProfile& y, uint64_t min_overlap);
// JC69 of a valid p (p capped at 0.749999999999; never -0, 1.0 if not finite).
double jc69_distance(double p);

// A square f64 matrix stored row-major with a fixed stride.
struct SquareMatrix {
  size_t n{0};
  std::vector<double> v;
  double& at(size_t i, size_t j) { return v[i * n + j]; }
  double at(size_t i, size_t j) const { return v[i * n + j]; }
};
// The full n x n JC69 matrix of the alignment's rows (1.0 for pairs without
// enough overlap); symmetric, zero diagonal.
SquareMatrix jc_distance_rows(const ArrayRef<uint8_t, 2>& aln, uint64_t min_overlap, const TreePool& pool);
// JC69 distances with the variance of each estimate (mode 0 binomial, 2 and
// 3 JC delta method, any other the distance itself; floors at 1e-12). A pair
// without enough overlap gets distance 1.0 and variance 1.0.
struct DistVar {
  SquareMatrix d, v;
};
DistVar jc_distance_variance_rows(const ArrayRef<uint8_t, 2>& aln, uint64_t min_overlap, unsigned mode,
                                  const TreePool& pool);

// ---------------------------------------------------------------- neighbour joining

struct NjAlignmentArgs {
  ArrayRef<uint8_t, 2> aln;
  std::vector<std::string> sample_ids;
  uint64_t min_overlap{1};
  uint64_t max_taxa{2000};
  uint64_t threads{0};
  std::string nj_approx{"exact"};
  uint64_t top_hits_k{64};
};
// The Newick text (";" included) of the NJ tree of an alignment.
std::string nj_from_alignment(NjAlignmentArgs in);

struct NjMatrixArgs {
  ArrayRef<double, 2> dist;
  std::vector<std::string> sample_ids;
  uint64_t max_taxa{20000};
};
// The Newick text of the serial NJ tree of a given distance matrix, after
// checks and symmetrisation (the mean of the two directions, the finite one
// where only one is, negatives as 0).
std::string nj_from_distance_matrix(NjMatrixArgs in);

// ---------------------------------------------------------------- alignments

// Letter byte of an allele text: the first non-blank byte when a/c/g/t
// (upper-cased), else 'N'.
uint8_t allele_text_code(std::string_view text);
// (samples, sites) C-ordered letters of a (sites, samples) float32 dosage
// chunk with one reference and one alternative letter byte per site.
OwnedArray<uint8_t> build_alignment_u8(const ArrayRef<float, 2>& geno, const std::vector<uint8_t>& ref,
                                       const std::vector<uint8_t>& alt);

struct AlignmentCodesArgs {
  ArrayRef<float, 2> geno;
  ArrayRef<uint8_t, 1> ref_codes;
  ArrayRef<uint8_t, 1> alt_codes;
};
OwnedArray<uint8_t> alignment_from_codes(const AlignmentCodesArgs& in);

struct AlignmentAllelesArgs {
  ArrayRef<float, 2> geno;
  std::vector<std::string> ref_alleles;
  std::vector<std::string> alt_alleles;
};
OwnedArray<uint8_t> alignment_from_alleles(const AlignmentAllelesArgs& in);

struct AlignmentSitesArgs {
  ArrayRef<float, 2> geno;
  std::vector<SiteRecord> sites;
};
OwnedArray<uint8_t> alignment_from_siteinfo(const AlignmentSitesArgs& in);

// ---------------------------------------------------------------- template bodies

}  // namespace kp::tree

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

namespace kp::tree {

template <class F>
void TreePool::for_range(size_t n, F&& f) const {
  if (n == 0) return;
  if (!par) {
    f(size_t{0}, n);
    return;
  }
  par->run([&] {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n), [&](const tbb::blocked_range<size_t>& r) { f(r.begin(), r.end()); });
  });
}

}  // namespace kp::tree
