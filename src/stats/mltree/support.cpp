// Splits of an ML tree and the bootstrap: every replicate resamples the
// alignment's columns with replacement, reruns the search and counts the
// reference bipartitions its tree contains (each at most once).
#include "stats/mltree/support.hpp"

#include <bit>
#include <unordered_map>
#include <unordered_set>

#include "math/rng.hpp"
#include "stats/mltree/quartet.hpp"

namespace kp::mltree {

namespace {

// Seeds with the word count, mixes each word in with a shift-add and a multiply, then folds the
// high 32 bits into the low ones so a narrow size_t still depends on all of them.
struct SplitHash {
  size_t operator()(const Split& s) const {
    uint64_t h = 0x9e3779b97f4a7c15ull ^ s.size();
    for (uint64_t w : s) {
      h ^= w + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
      h *= 0xff51afd7ed558ccdull;
    }
    return static_cast<size_t>(h ^ (h >> 32));
  }
};

// The number of samples on the split's side: bit counts summed over all words.
size_t popcount(const Split& s) {
  size_t k = 0;
  for (uint64_t w : s) k += static_cast<size_t>(std::popcount(w));
  return k;
}

// Column j of the copy holds column s_j of the input, s_j uniform in [0, S).
OwnedAlignment resample_columns(const Alignment& aln, math::ChaCha12Rng& rng) {
  OwnedAlignment out;
  out.rows = aln.dim(0);
  out.cols = aln.dim(1);
  out.bytes.resize(static_cast<size_t>(out.rows) * static_cast<size_t>(out.cols));
  const uint64_t S = static_cast<uint64_t>(out.cols);
  // One column choice per replicate is used for every row, so the samples stay aligned column by
  // column.
  std::vector<int64_t> pick(static_cast<size_t>(S));
  for (auto& s : pick) s = static_cast<int64_t>(rng.uniform_index(0, S));
  for (int64_t i = 0; i < out.rows; ++i) {
    const uint8_t* row = aln.data + i * aln.strides[0];
    uint8_t* dst = out.bytes.data() + static_cast<size_t>(i) * static_cast<size_t>(out.cols);
    // The input is read through its strides; the copy is packed row-major, rows x cols.
    for (int64_t j = 0; j < out.cols; ++j) dst[j] = row[pick[static_cast<size_t>(j)] * aln.strides[1]];
  }
  return out;
}

}  // namespace

std::vector<std::optional<Split>> tree_splits(const MlTree& tree, size_t n) {
  // One bit per sample, rounded up to whole words: n = 65 gives 2 words.
  const size_t words = (n + 63) / 64;
  const size_t count = tree.nodes.size();
  std::vector<Split> below(count, Split(words, 0));
  // Postorder fills both children's sets before their parent ORs them together.
  for (size_t v : postorder_nodes(tree)) {
    const MlNode& nd = tree.nodes[v];
    if (nd.internal()) {
      const Split &l = below[*nd.left], &r = below[*nd.right];
      for (size_t k = 0; k < words; ++k) below[v][k] = l[k] | r[k];
      continue;
    }
    if (!nd.sample_index) fail(ErrKind::Value, "leaf node missing index in split extraction");
    const size_t i = *nd.sample_index;
    if (i >= n) fail(ErrKind::Value, "leaf index out of range in split extraction");
    below[v][i / 64] |= uint64_t{1} << (i % 64);
  }
  std::vector<std::optional<Split>> out(count);
  // Keeps only bits below n in the complement's last word: n = 70 gives 0x3F, and n = 64 keeps the
  // whole word.
  const uint64_t last_mask = n % 64 == 0 ? ~uint64_t{0} : (uint64_t{1} << (n % 64)) - 1;
  for (size_t v = 0; v < count; ++v) {
    const MlNode& nd = tree.nodes[v];
    // The root and leaves get no split, and sides holding no samples or all samples are skipped.
    if (!nd.parent || !nd.internal()) continue;
    const Split& s = below[v];
    const size_t k = popcount(s);
    if (k == 0 || k == n) continue;
    Split comp(words);
    for (size_t w = 0; w < words; ++w) comp[w] = ~s[w];
    if (words > 0) comp[words - 1] &= last_mask;
    const size_t kc = n - k;
    // Keeping the smaller side, with ties broken by vector comparison, gives both sides of an edge
    // the same key.
    if (k < kc)
      out[v] = s;
    else if (k > kc)
      out[v] = std::move(comp);
    else
      out[v] = (comp < s) ? std::move(comp) : s;  // lexicographic from word 0
  }
  return out;
}

SiteSupport bootstrap_support(const MlTree& tree, const Alignment& aln, const std::vector<std::string>& sample_ids,
                              size_t n, uint64_t min_overlap, const TreePool& pool, const std::string& ml_mode,
                              uint64_t niter) {
  const std::vector<std::optional<Split>> ref = tree_splits(tree, n);
  // Only reference splits get a counter; replicate splits not in the reference are dropped.
  std::unordered_map<Split, uint64_t, SplitHash> counts;
  for (const auto& s : ref)
    if (s) counts.emplace(*s, 0);
  math::ChaCha12Rng rng = math::ChaCha12Rng::from_seed(bootstrap_seed());
  // Counts each reference split at most once per replicate. The root's two children have
  // complementary sides, so both canonicalise to the same split.
  std::unordered_set<Split, SplitHash> seen;
  for (uint64_t r = 0; r < niter; ++r) {
    const OwnedAlignment rep = resample_columns(aln, rng);
    const MlTree t = ml_search(rep.view(), sample_ids, n, min_overlap, pool, ml_mode);
    seen.clear();
    for (auto& s : tree_splits(t, n))
      if (s && counts.count(*s)) seen.insert(std::move(*s));
    for (const Split& s : seen) ++counts[s];
  }
  SiteSupport out(tree.nodes.size());
  for (size_t v = 0; v < ref.size(); ++v)
    if (ref[v]) out[v] = static_cast<double>(counts[*ref[v]]) / static_cast<double>(niter);
  return out;
}

}  // namespace kp::mltree
