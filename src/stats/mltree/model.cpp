// The ML tree arena: child-before-parent order, NNI moves and their
// candidates, ancestor paths and the Newick writer with supports.
#include <utility>

#include "core/text/text.hpp"
#include "stats/mltree/mltree.hpp"

namespace kp::mltree {

namespace {
// Every error raised in this arena code goes through here as an ErrKind::Value failure.
[[noreturn]] void value_error(const char* msg) { fail(ErrKind::Value, msg); }
}  // namespace

bool operator==(const MlNode& a, const MlNode& b) {
  return a.parent == b.parent && a.left == b.left && a.right == b.right && a.sample_index == b.sample_index &&
         a.name == b.name && a.branch_length == b.branch_length;
}

// Trees compare equal only when the root and every node field match index by index, so the same
// shape numbered differently is unequal.
bool MlTree::operator==(const MlTree& o) const { return root == o.root && nodes == o.nodes; }

std::vector<size_t> postorder_nodes(const MlTree& tree) {
  const size_t count = tree.nodes.size();
  if (tree.root >= count) value_error("ML tree root out of range");
  std::vector<size_t> out;
  out.reserve(count);
  std::vector<std::pair<size_t, bool>> stack;
  // Each frame is (node, expanded). A node is emitted when its frame is reached a second time,
  // after its children's frames above it have been popped.
  stack.emplace_back(tree.root, false);
  while (!stack.empty()) {
    auto& [node, expanded] = stack.back();
    if (expanded) {
      out.push_back(node);
      stack.pop_back();
      continue;
    }
    expanded = true;
    const MlNode& nd = tree.nodes[node];
    // A node with only one child is neither internal nor leaf, and it is emitted without
    // descending.
    if (nd.internal()) {
      const size_t l = *nd.left, r = *nd.right;
      KP_CHECK(l < count && r < count, "ML tree child index outside the arena");
      stack.emplace_back(l, false);  // may reallocate: `node` is not used after this
      // The right child is pushed last, so it is finished first. For root 4 with children 2 and 3,
      // where 2 has leaves 0 and 1, the order is 3, 1, 0, 2, 4.
      stack.emplace_back(r, false);
    }
  }
  return out;
}

void replace_child(MlNode& node, size_t old_child, size_t new_child) {
  if (!node.internal()) value_error("failed NNI swap: parent is not binary internal node");
  // Left is tested first, so a node listing old_child in both slots has only its left slot
  // replaced.
  if (*node.left == old_child)
    node.left = new_child;
  else if (*node.right == old_child)
    node.right = new_child;
  else
    value_error("failed NNI swap: old child not found");
}

void nni_swap(MlTree& tree, size_t p, size_t c, size_t x) {
  KP_CHECK(p < tree.nodes.size() && c < tree.nodes.size() && x < tree.nodes.size(), "NNI node outside the arena");
  MlNode& np = tree.nodes[p];
  MlNode& nc = tree.nodes[c];
  if (!np.internal() || !nc.internal()) value_error("failed NNI swap: p/c must both be internal");
  size_t s;
  if (*np.left == c)
    s = *np.right;
  else if (*np.right == c)
    s = *np.left;
  else
    value_error("failed NNI swap: c is not child of p");
  if (*nc.left != x && *nc.right != x) value_error("failed NNI swap: chosen subtree is not child of c");
  // x takes s's slot under p, and s takes x's slot under c. branch_length stays on each node, so x
  // and s keep their old lengths on their new edges.
  replace_child(np, s, x);
  replace_child(nc, x, s);
  tree.nodes[x].parent = p;
  tree.nodes[s].parent = c;
}

std::vector<NniQuartet> nni_candidates(const MlTree& tree) {
  std::vector<NniQuartet> out;
  // Candidates come out by increasing centre index. A centre whose parent is not internal, or does
  // not list it as a child, is skipped.
  for (size_t r = 0; r < tree.nodes.size(); ++r) {
    const MlNode& nr = tree.nodes[r];
    if (!nr.internal() || !nr.parent) continue;
    const size_t p = *nr.parent;
    const MlNode& np = tree.nodes[p];
    if (!np.internal()) continue;
    size_t s;
    if (*np.left == r)
      s = *np.right;
    else if (*np.right == r)
      s = *np.left;
    else
      continue;
    out.push_back(NniQuartet{p, r, s, *nr.left, *nr.right});
  }
  return out;
}

std::vector<size_t> nni_touched_nodes(const MlTree& tree, size_t p, size_t c, size_t s, size_t x) {
  const size_t count = tree.nodes.size();
  std::optional<size_t> cl, cr;
  // When c is outside the arena, its children stay empty; c, s, x and p are still filtered below.
  if (c < count) cl = tree.nodes[c].left, cr = tree.nodes[c].right;
  const std::optional<size_t> order[6] = {c, s, x, cl, cr, p};
  std::vector<size_t> out;
  out.reserve(6);
  for (const auto& v : order) {
    // Out-of-range nodes and the root (no parent, so no edge) are dropped. Duplicates are removed
    // by a linear scan over at most six entries.
    if (!v || *v >= count || !tree.nodes[*v].parent) continue;
    bool seen = false;
    for (size_t u : out) seen = seen || u == *v;
    if (!seen) out.push_back(*v);
  }
  return out;
}

std::vector<size_t> ancestor_path(const MlTree& tree, size_t v) {
  KP_CHECK(v < tree.nodes.size(), "ancestor path of a node outside the arena");
  std::vector<size_t> out;
  std::optional<size_t> up = tree.nodes[v].parent;
  while (up) {
    KP_CHECK(*up < tree.nodes.size(), "ML tree parent index outside the arena");
    const MlNode& nu = tree.nodes[*up];
    // Non-internal ancestors are not listed, but the walk continues past them.
    if (nu.internal()) out.push_back(*up);
    up = nu.parent;
  }
  return out;
}

std::string write_newick_support(const MlTree& tree, size_t node, const SiteSupport* supports) {
  constexpr int kLengthDecimals = 10, kSupportDecimals = 3;
  const size_t count = tree.nodes.size();
  std::string out;
  // Frames: node and how far its text has got (0: not opened, 1: left done,
  // 2: right done), so a caterpillar of any depth renders without recursion.
  std::vector<std::pair<size_t, int>> stack;
  stack.emplace_back(node, 0);
  while (!stack.empty()) {
    const size_t v = stack.back().first;
    const int stage = stack.back().second;
    if (v >= count) value_error("ML render encountered invalid node id");
    const MlNode& nd = tree.nodes[v];
    // A node that is not internal, including one with a single child, is written as a leaf and
    // must have a name.
    if (!nd.internal()) {
      if (!nd.name) value_error("ML render leaf missing name");
      out += tree::quote_newick_label(*nd.name);
      stack.pop_back();
      continue;
    }
    if (stage == 0) {
      out.push_back('(');
      stack.back().second = 1;
      stack.emplace_back(*nd.left, 0);
    } else if (stage == 1) {
      out.push_back(':');
      // A child's edge length is written by its parent after the child's text, so the length of
      // `node` itself never appears.
      text::append_fixed(out, tree.nodes[*nd.left].branch_length, kLengthDecimals);
      out.push_back(',');
      stack.back().second = 2;
      stack.emplace_back(*nd.right, 0);
    } else {
      out.push_back(':');
      text::append_fixed(out, tree.nodes[*nd.right].branch_length, kLengthDecimals);
      out.push_back(')');
      // Supports label only internal nodes that have a parent, after ')'. A root with leaves a
      // (0.1) and b (0.2) renders as (a:0.1000000000,b:0.2000000000) with no label.
      if (nd.parent && supports && v < supports->size() && (*supports)[v])
        text::append_fixed(out, *(*supports)[v], kSupportDecimals);
      stack.pop_back();
    }
  }
  return out;
}

}  // namespace kp::mltree
