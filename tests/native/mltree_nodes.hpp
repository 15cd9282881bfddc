// The ML test entries' form of a tree: (nodes, root), nodes a list of
// (parent, left, right, sample_index, name, branch_length) with None for an
// absent field; and its conversions to and from the arena.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "stats/mltree/mltree.hpp"

namespace kp::py::mltreenodes {

using U = std::optional<uint64_t>;
using NodeRow = std::tuple<U, U, U, U, std::optional<std::string>, double>;
using Nodes = std::vector<NodeRow>;

inline U to_u(const std::optional<size_t>& v) { return v ? U(*v) : std::nullopt; }
inline std::optional<size_t> from_u(const U& v) { return v ? std::optional<size_t>(*v) : std::nullopt; }

inline mltree::MlTree tree_of(const Nodes& nodes, uint64_t root) {
  mltree::MlTree t;
  t.root = root;
  for (const auto& [p, l, r, s, name, len] : nodes) {
    mltree::MlNode nd;
    nd.parent = from_u(p), nd.left = from_u(l), nd.right = from_u(r), nd.sample_index = from_u(s);
    nd.name = name;
    nd.branch_length = len;
    t.nodes.push_back(std::move(nd));
  }
  return t;
}

inline std::tuple<Nodes, uint64_t> rows_of(const mltree::MlTree& t) {
  Nodes out;
  for (const mltree::MlNode& nd : t.nodes)
    out.emplace_back(to_u(nd.parent), to_u(nd.left), to_u(nd.right), to_u(nd.sample_index), nd.name,
                     nd.branch_length);
  return {out, t.root};
}

}  // namespace kp::py::mltreenodes
