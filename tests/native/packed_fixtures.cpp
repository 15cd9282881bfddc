// Test-only entries over the packed-matrix kernels: the selected-sample
// accumulation and the float32 Gram accumulation, in the portable or the
// AVX2 form, so that tests can compare the two bit for bit.
#include <vector>

#include "math/bedmath.hpp"
#include "math/packed_kernels.hpp"
#include "py/bind.hpp"
#include "core/common.hpp"

namespace kp::py::packedfix {
namespace {

// Copies `acc` into a new owned array, adds the row's contribution for the chosen samples to that
// copy and returns it. The `samples` values are checked against `n` when the index list is built,
// and `first` is passed through unchanged. `allow_avx2` lets the test pick the portable or the
// AVX2 form of the same accumulation.
const auto kAccumulate = function(
    sig("pk_accumulate_row", arg<ArrayRef<uint8_t, 1>>("row"), arg<uint64_t>("n_samples"),
        arg<ArrayRef<int64_t, 1>>("samples"), arg<uint64_t>("first"), arg<ArrayRef<float, 1>>("table"),
        arg<ArrayRef<float, 1>>("acc"), arg<bool>("allow_avx2")),
    [](ArrayRef<uint8_t, 1> row, uint64_t n, ArrayRef<int64_t, 1> samples, uint64_t first, ArrayRef<float, 1> table,
       ArrayRef<float, 1> acc, bool allow_avx2) {
      SampleSelection sel = make_sample_selection(index_list_from_array(samples.span(), n, "samples"), n);
      std::vector<float> t = table.to_vector();
      // The table is unpacked below as exactly four values, t[0] to t[3], so any other length is
      // rejected here before indexing.
      KP_CHECK(t.size() == 4, "four table values");
      OwnedArray<float> out = OwnedArray<float>::from_vector(acc.to_vector());
      bedmath::accumulate_selected_row_f32(row.span(), sel, first, {t[0], t[1], t[2], t[3]}, out.span(), allow_avx2);
      return out;
    });

// Returns `c` plus the Gram product: `out` starts as a copy of `c` and the kernel accumulates into
// it. The row count of `a` is the shared length `k`. With `symmetric` set, `a` is used for both
// sides, `b` is ignored and the second width is `a`'s column count.
const auto kGram = function(
    sig("pk_gram", arg<ArrayRef<float, 2>>("a"), arg<ArrayRef<float, 2>>("b"), arg<ArrayRef<float, 2>>("c"),
        arg<bool>("symmetric"), arg<bool>("allow_avx2")),
    [](ArrayRef<float, 2> a, ArrayRef<float, 2> b, ArrayRef<float, 2> c, bool symmetric, bool allow_avx2) {
      std::vector<float> av = a.to_vector();
      std::vector<float> bv = symmetric ? av : b.to_vector();
      OwnedArray<float> out = OwnedArray<float>::uninit({c.shape[0], c.shape[1]});
      std::vector<float> cv = c.to_vector();
      std::copy(cv.begin(), cv.end(), out.data());
      const uint64_t k = static_cast<uint64_t>(a.shape[0]);
      packed::gram_accumulate_f32(av, static_cast<uint64_t>(a.shape[1]), symmetric ? std::span<const float>(av) : bv,
                                  static_cast<uint64_t>(symmetric ? a.shape[1] : b.shape[1]), k, out.span(),
                                  symmetric, allow_avx2);
      return out;
    });

}  // namespace

// The names given here are the ones tests call from Python.
KP_EXPORT_FUNCTION(pk_accumulate_row, kAccumulate);
KP_EXPORT_FUNCTION(pk_gram, kGram);

}  // namespace kp::py::packedfix
