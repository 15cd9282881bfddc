// Sample selections: the source columns (samples) a call reads, in the
// caller's order. One type for every reader, decoder and analysis.
// Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/values.hpp"

namespace kp {

// Selected samples in output order; repeats and any order are allowed unless
// the builder refuses them. `whole` is true exactly when `indices` is
// 0 .. n_source - 1 in order: decoders then read whole bytes and gather
// nothing. For the packed-row decoders each selected sample's place in a
// 2-bit row is kept beside its index: byte index / 4 and bit shift
// 2 * (index % 4). `ids` holds the selected samples' IDs when the selection
// was made against a list of IDs, else it is empty. The builders below fill
// every member; each index is below n_source.
struct SampleSelection {
  std::vector<uint64_t> indices;
  std::vector<uint64_t> byte_index;
  std::vector<uint8_t> shift;
  std::vector<std::string> ids;
  uint64_t n_source = 0;
  bool whole = false;
  size_t size() const { return indices.size(); }
};

// The selection of `indices`; each must be below n_source (internal error
// otherwise). `whole` and the row places are worked out here.
SampleSelection make_sample_selection(std::vector<uint64_t> indices, uint64_t n_source);

// Every sample, in order.
SampleSelection whole_sample_selection(uint64_t n_source);

// A sample-index argument: none gives every sample in order; an array must be
// one block (TypeError "The given array is not contiguous") and its values go
// through index_list_from_array with `name` and the bound n_source.
SampleSelection sample_selection_from_array(const std::optional<ArrayRef<int64_t, 1>>& values, uint64_t n_source,
                                            const std::string& name);

}  // namespace kp
