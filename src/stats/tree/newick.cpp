// Newick text of the node arena: label quoting and the depth-first writer.
#include <utility>

#include "core/text/text.hpp"
#include "stats/tree/tree.hpp"

namespace kp::tree {

namespace {
bool bare_label_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == '_';
}
constexpr int kLengthDecimals = 10;
}  // namespace

std::string quote_newick_label(std::string_view label) {
  bool bare = true;
  for (unsigned char c : label) bare = bare && bare_label_byte(c);
  if (bare) return std::string(label);
  std::string out;
  out.reserve(label.size() + 2);
  out.push_back('\'');
  for (char c : label) {
    if (c == '\'') out.push_back('\'');  // the standard escape: '' inside quotes
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

void write_newick(std::string& out, size_t index, const std::vector<NjNode>& arena) {
  // Frames: node and how far its text has got (0: not opened, 1: left done,
  // 2: right done).
  std::vector<std::pair<size_t, int>> stack;
  stack.emplace_back(index, 0);
  while (!stack.empty()) {
    auto& [node, stage] = stack.back();
    KP_CHECK(node < arena.size(), "Newick writer: child index outside the arena");
    const NjNode& nd = arena[node];
    if (nd.leaf) {
      out += quote_newick_label(nd.label);
      stack.pop_back();
      continue;
    }
    if (stage == 0) {
      out.push_back('(');
      stage = 1;
      stack.emplace_back(nd.left, 0);
    } else if (stage == 1) {
      out.push_back(':');
      text::append_fixed(out, nd.left_len, kLengthDecimals);
      out.push_back(',');
      stage = 2;
      stack.emplace_back(nd.right, 0);
    } else {
      out.push_back(':');
      text::append_fixed(out, nd.right_len, kLengthDecimals);
      out.push_back(')');
      stack.pop_back();
    }
  }
}

}  // namespace kp::tree
