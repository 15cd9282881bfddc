// Folder stats/mltree: maximum-likelihood trees under the JC model.
//   mltree.hpp   everything the folder offers (this header)
//   model.cpp    the tree arena: node order, NNI moves, Newick with supports
//   engine.cpp   JC likelihoods: per-site pruning, partial caches, outer pass
//   branch.cpp   local branch-length passes (sequential and reuse schedules)
//   search.cpp   the NJ start tree, site subsets, the exact and approx NNI search
//   driver.cpp   ml_newick_from_alignment_u8: checks, search, supports, text
//   quartet.*    rate-aware quartet likelihoods, quartet NNI moves (ML and ME)
//   support.*    splits and bootstrap supports
//   shlike.cpp   SH-like supports from resampled quartet site log-likelihoods
//   compat.hpp   the compatibility search and its CAT rates (cat.cpp, compat.cpp)
// Python (entry in py/stats/mltree/mltree_py.cpp): ml_newick_from_alignment_u8.
//
// Shares the setting readers, the per-call pool, label quoting and the taxon
// profiles of stats/tree. Python-free; every failure is a kp::Error (Value)
// whose message the entry raises as ValueError. Results never depend on the
// thread count: parallel loops split by site and sum in site order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/huge_pages.hpp"
#include "core/values.hpp"
#include "stats/tree/tree.hpp"

namespace kp::mltree {

using tree::TreePool;
using Alignment = ArrayRef<uint8_t, 2>;  // rows = samples, columns = sites; any strides

// ---------------------------------------------------------------- tree model

// One node of the arena. Internal: both children present; leaf: neither.
// branch_length is the edge up to the parent (0.0 at the root).
struct MlNode {
  std::optional<size_t> parent;
  std::optional<size_t> left;
  std::optional<size_t> right;
  std::optional<size_t> sample_index;  // leaves: the alignment row
  std::optional<std::string> name;     // leaves: the sample id
  double branch_length{0.0};

  bool internal() const { return left.has_value() && right.has_value(); }
  bool leaf() const { return !left.has_value() && !right.has_value(); }
};

// A rooted binary arena with parent links. As built by the search: leaves
// 0..n-1 in sample order, internal nodes n..2n-2, root 2n-2.
struct MlTree {
  std::vector<MlNode> nodes;
  size_t root{0};
  bool operator==(const MlTree& o) const;
};
bool operator==(const MlNode& a, const MlNode& b);

// An NNI candidate around the edge of `center` (internal, with a parent).
struct NniQuartet {
  size_t upper;    // parent of center (p)
  size_t center;   // c
  size_t sibling;  // other child of upper (s)
  size_t left;     // left child of center (a)
  size_t right;    // right child of center (b)
};

// Edge supports by node position (a fraction in [0, 1]); positions beyond
// the end, and absent entries, carry no support.
using SiteSupport = std::vector<std::optional<double>>;

// Children before parents, right subtree before left, root last.
// "ML tree root out of range" when root >= node count.
std::vector<size_t> postorder_nodes(const MlTree& tree);
// Puts `new_child` in the child slot of `node` that holds `old_child`.
void replace_child(MlNode& node, size_t old_child, size_t new_child);
// Exchanges x (a child of c) with the sibling of c below p. Checks come
// before any change; nni_swap(p, c, s) with the former sibling undoes it.
void nni_swap(MlTree& tree, size_t p, size_t c, size_t x);
// One quartet per internal node with an internal parent, by centre index.
std::vector<NniQuartet> nni_candidates(const MlTree& tree);
// After an applied move (p, c, s, x): the nodes among c, s, x, c's children
// and p that have a parent, first occurrence only; their edges get new lengths.
std::vector<size_t> nni_touched_nodes(const MlTree& tree, size_t p, size_t c, size_t s, size_t x);
// Internal ancestors of v from its parent to the root (empty for the root).
std::vector<size_t> ancestor_path(const MlTree& tree, size_t v);
// Newick text of the subtree at `node` (no ';'): lengths with ten decimals,
// non-root internal nodes labelled with their support (three decimals) when
// `supports` holds one. Errors "ML render encountered invalid node id",
// "ML render leaf missing name".
std::string write_newick_support(const MlTree& tree, size_t node, const SiteSupport* supports);

// ---------------------------------------------------------------- likelihood engine

// Storage of caches and outer vectors (hundreds of MiB on large trees): on
// 2 MiB pages, elements left uninitialised on resize (the builders write
// every one before it is read).
template <class T>
struct CacheAllocator : HugePageAllocator<T> {
  template <class U>
  struct rebind {
    using other = CacheAllocator<U>;
  };
  CacheAllocator() = default;
  template <class U>
  CacheAllocator(const CacheAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using CacheFloats = std::vector<float, CacheAllocator<float>>;

// Partials of every node over a list of sites, as 32-bit floats. Storage is
// node-major (all cached sites of node v together, four floats A, C, G, T
// per site), so a pass over one node's sites reads memory in order: always
// index through partial() and scale().
struct JcSiteCache {
  std::vector<size_t> sites;   // alignment columns; cached position k = sites[k]
  std::vector<double> rates;   // one per cached position (1.0 without a rate list)
  CacheFloats partials;        // node v at position k: partial(k, v)[0..4), largest value 1
  CacheFloats scales;          // node v at position k: scale(k, v), ln of the normalisers below v
  size_t node_count{0};
  double total{0.0};           // sum of the site log-likelihoods, -inf when any is not finite

  size_t site_count() const { return sites.size(); }
  const float* partial(size_t k, size_t v) const { return partials.data() + (v * sites.size() + k) * 4; }
  float scale(size_t k, size_t v) const { return scales[v * sites.size() + k]; }
};

// Outer (above-the-node) vectors over a cache's sites, laid out as the
// cache's partials: at(k, v) gives four floats A, C, G, T.
struct OuterVectors {
  CacheFloats values;
  size_t site_count{0};
  const float* at(size_t k, size_t v) const { return values.data() + (v * site_count + k) * 4; }
};

// Per-node positions for ml_cache_eval: every entry kNoSlot outside a call.
inline constexpr size_t kNoSlot = std::numeric_limits<size_t>::max();
using SlotMap = std::vector<size_t>;
inline SlotMap make_slot_map(const MlTree& tree) { return SlotMap(tree.nodes.size(), kNoSlot); }

// Reusable buffers of ml_cache_eval (owned by the caller, any size on entry).
struct CacheEvalScratch {
  std::vector<double> vec;    // four per affected node and site block
  std::vector<double> scale;  // one per affected node and site block
  std::vector<double> site;   // one value per cached site
};

// The rate of a site: rates[site] when given, in range, finite and > 0; else 1.
double site_rate(const std::vector<double>* rates, size_t site);

// Log-likelihood of one column with the rate used as given; `order` from
// postorder_nodes, `scratch` four f64 per node (resized as needed).
double ml_site_loglik(const MlTree& tree, const Alignment& aln, std::span<const size_t> order, size_t site,
                      double rate, std::vector<double>& scratch);
// Total over the listed columns (site rates by site_rate). Parallel from
// KELPRA_ML_LOGLIK_PAR_MIN_SITES sites (default 16384) in the call's pool,
// or the process-wide one without; the sum is always taken in site order.
double ml_loglik(const MlTree& tree, const Alignment& aln, std::span<const size_t> sites, const TreePool& pool,
                 const std::vector<double>* rates = nullptr);
// Builds the cache over `sites` (taken over). Parallel from
// KELPRA_ML_CACHE_PAR_MIN_SITES cached sites (default 128). Memory: 20 bytes
// per node and site, allocated up front.
JcSiteCache ml_build_cache(const MlTree& tree, const Alignment& aln, std::vector<size_t> sites, const TreePool& pool,
                           const std::vector<double>* rates = nullptr);
// The same in the storage of `reuse` (an earlier cache, taken over), which
// spares fresh pages when caches of one size follow each other.
JcSiteCache ml_build_cache(const MlTree& tree, const Alignment& aln, std::vector<size_t> sites, const TreePool& pool,
                           const std::vector<double>* rates, JcSiteCache&& reuse);
// Log-likelihood over the cached sites of the tree as it is now, recomputing
// only `affected` (each listed after any affected child; typically a centre
// and its ancestors, root last) from the cache and the current branch
// lengths. Empty `affected`: cache.total. `slots` from make_slot_map, left
// all kNoSlot. Cost: |affected| x cached sites. Split by site blocks over
// the call's pool when it has one (same value: sites summed in order).
double ml_cache_eval(const MlTree& tree, const JcSiteCache& cache, std::span<const size_t> affected, SlotMap& slots,
                     CacheEvalScratch& scratch, const TreePool& pool);
// Recomputes the partials and scales of `nodes` (internal, each listed after
// any listed child) from their children's cached values and the current
// branch lengths, then the total: the cache then holds what ml_build_cache
// would give on the tree as it is, when every node whose subtree changed is
// listed. False (cache left unusable) when a recomputed site is degenerate.
// Cost: |nodes| x cached sites; split by sites as the build is.
bool ml_cache_refresh(const MlTree& tree, JcSiteCache& cache, std::span<const size_t> nodes, const TreePool& pool);
// Outer (above-the-node) vectors over the cached sites, each scaled to a
// largest value of 1 (the root's are 0.25 each). Parallel from
// KELPRA_ML_UP_PAR_MIN_SITES cached sites (default 128).
OuterVectors ml_up_pass(const JcSiteCache& cache, const MlTree& tree, const TreePool& pool);
// The same in the storage of `reuse` (taken over).
OuterVectors ml_up_pass(const JcSiteCache& cache, const MlTree& tree, const TreePool& pool, OuterVectors&& reuse);

// ---------------------------------------------------------------- branch lengths

// Nine-trial length search on each listed node's edge against a cache over
// `sites` (rate 1), `passes` passes at most, stopping after a pass without a
// gain above 1e-10. Sequential: a fresh cache per edge, new lengths applied
// at once. Reuse: one cache per pass, lengths applied at the pass's end.
void local_branch_lengths(MlTree& tree, const Alignment& aln, std::span<const size_t> sites,
                          std::span<const size_t> nodes, uint64_t passes, const TreePool& pool);
void local_branch_lengths_reuse(MlTree& tree, const Alignment& aln, std::span<const size_t> sites,
                                std::span<const size_t> nodes, uint64_t passes, const TreePool& pool);
// The reuse schedule on a rate-1 cache that holds the tree as it is now,
// refreshed (ml_cache_refresh) after each pass along the paths of the changed
// lengths, or rebuilt over its sites when that fails: the same lengths as
// local_branch_lengths_reuse over the cache's sites, and the cache again
// holds the tree on return.
void local_branch_lengths_cached(MlTree& tree, const Alignment& aln, JcSiteCache& cache,
                                 std::span<const size_t> nodes, uint64_t passes, const TreePool& pool);
// Internal nodes of `nodes` and of their ancestor paths, each once, deepest
// first (so every node comes after its listed children).
std::vector<size_t> refresh_order(const MlTree& tree, std::span<const size_t> nodes);

// ---------------------------------------------------------------- search

// Evenly spaced sites: 0..m-1 when q is 0 or >= m, else floor(j*m/q) for
// j < q followed by m-1 (q + 1 sites).
std::vector<size_t> quick_site_grid(size_t m, size_t q);
// One site drawn from each of k equal strata of 0..m-1 (ChaCha12 keyed from
// `seed`; strata of one site take no draw); 0..m-1 when k >= m. k >= 1.
std::vector<size_t> draw_site_subset(size_t m, size_t k, uint64_t seed);
// The candidates scored in one iteration: all in order when budget >= count,
// else the `budget` with the shortest centre edges (total order, stable).
std::vector<NniQuartet> select_edge_budget(const MlTree& tree, const std::vector<NniQuartet>& candidates,
                                           uint64_t budget);
// The neighbour-joining start tree as an MlTree: JC69 start distances when
// `jc` is set, raw p-distances otherwise; lengths raised to 1e-8.
MlTree ml_start_tree(const Alignment& aln, const std::vector<std::string>& sample_ids, size_t n,
                     uint64_t min_overlap, const TreePool& pool, bool jc);
// The ML tree of an alignment: start tree, then NNI search ("exact",
// "approx") or the compat pipeline ("compat"); ml_mode is lower-cased and valid.
MlTree ml_search(const Alignment& aln, const std::vector<std::string>& sample_ids, size_t n, uint64_t min_overlap,
                 const TreePool& pool, const std::string& ml_mode);

// ---------------------------------------------------------------- driver

// A copy of an alignment in which every byte other than A, C, G, T, U (either
// case) is N. C-ordered; view() borrows it.
struct OwnedAlignment {
  std::vector<uint8_t> bytes;
  int64_t rows{0}, cols{0};
  Alignment view() const;
};
OwnedAlignment mask_ambiguous_bases(const Alignment& aln);

struct MlAlignmentArgs {
  Alignment aln;
  std::vector<std::string> sample_ids;
  uint64_t min_overlap{1};
  uint64_t max_taxa{2000};
  uint64_t threads{0};
  std::string ml_mode{"exact"};
  uint64_t bootstrap_niter{0};
  std::string support_mode{"bootstrap"};
};
// The Newick text (";" included) of the ML tree of an alignment.
std::string ml_tree_from_alignment(MlAlignmentArgs in);

// Stages built elsewhere in this folder.
// The compatibility search on the start tree (n >= 4), in place (compat.cpp).
void ml_compat_pipeline(MlTree& tree, const Alignment& aln, const TreePool& pool);
// Bootstrap supports of the tree's internal edges over `niter` replicates.
SiteSupport bootstrap_support(const MlTree& tree, const Alignment& aln, const std::vector<std::string>& sample_ids,
                              size_t n, uint64_t min_overlap, const TreePool& pool, const std::string& ml_mode,
                              uint64_t niter);
// SH-like supports from `nresamples` resamples.
SiteSupport shlike_support(const MlTree& tree, const Alignment& aln, const TreePool& pool, uint64_t nresamples);

}  // namespace kp::mltree
