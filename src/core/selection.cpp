/*
 * Builds SampleSelection values. The whole-range and array-argument builders both end in
 * make_sample_selection, which checks each index, decides whether the list is 0 .. n_source - 1 in
 * order, and stores each sample's byte and bit place in a packed 2-bit row.
 */
#include "core/selection.hpp"

#include <numeric>

#include "core/common.hpp"

namespace kp {

SampleSelection make_sample_selection(std::vector<uint64_t> indices, uint64_t n_source) {
  SampleSelection s;
  s.n_source = n_source;
  // Starts true only when the count matches n_source; any index out of place below clears it.
  s.whole = indices.size() == n_source;
  s.byte_index.resize(indices.size());
  s.shift.resize(indices.size());
  for (size_t i = 0; i < indices.size(); ++i) {
    KP_CHECK(indices[i] < n_source, "selected sample outside the row");
    if (indices[i] != i) s.whole = false;
    // Four 2-bit samples per byte: index 9 gives byte 2 and shift (9 % 4) * 2 = 2.
    s.byte_index[i] = indices[i] / 4;
    s.shift[i] = static_cast<uint8_t>((indices[i] % 4) * 2);
  }
  s.indices = std::move(indices);
  return s;
}

SampleSelection whole_sample_selection(uint64_t n_source) {
  std::vector<uint64_t> all(n_source);
  std::iota(all.begin(), all.end(), uint64_t{0});
  return make_sample_selection(std::move(all), n_source);
}

SampleSelection sample_selection_from_array(const std::optional<ArrayRef<int64_t, 1>>& values, uint64_t n_source,
                                            const std::string& name) {
  if (!values) return whole_sample_selection(n_source);
  std::span<const int64_t> v = values->span();  // TypeError when strided
  return make_sample_selection(index_list_from_array(v, n_source, name), n_source);
}

}  // namespace kp
