// Dosage blocks packed into two bit planes per site.
#include <cmath>
#include <cstring>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "io/gfreader/filter.hpp"

namespace kp::gf {

namespace {

// Genotype class 0, 1 or 2 of a called value; -1 for a missing one
// (negative, NaN or infinite; -0 is called).
inline int dosage_class(float x) {
  if (!std::isfinite(x) || x < 0.0f) return -1;
  const float r = std::round(x);
  return r <= 0.0f ? 0 : (r >= 2.0f ? 2 : 1);
}

// Site i: first plane (class 1 or 2) into chunk[0, w), second plane (class 0
// or 1) into chunk[w, 2w); missing samples take the site's most frequent class.
void packbits_dosage_row(const float* row, uint64_t n, uint8_t* chunk, uint64_t w) {
  uint64_t c[3] = {0, 0, 0};
  for (uint64_t k = 0; k < n; ++k) {
    const int g = dosage_class(row[k]);
    if (g >= 0) ++c[g];
  }
  const int mode = (c[0] >= c[1] && c[0] >= c[2]) ? 0 : (c[1] >= c[2] ? 1 : 2);
  uint8_t* first = chunk;
  uint8_t* second = chunk + w;
  for (uint64_t b = 0; b < w; ++b) {
    unsigned p1 = 0, p2 = 0;
    const uint64_t k0 = b * 8;
    const uint64_t k1 = std::min(n, k0 + 8);
    for (uint64_t k = k0; k < k1; ++k) {
      int g = dosage_class(row[k]);
      if (g < 0) g = mode;
      p1 |= static_cast<unsigned>(g >= 1) << (k - k0);
      p2 |= static_cast<unsigned>(g <= 1) << (k - k0);
    }
    first[b] = static_cast<uint8_t>(p1);
    second[b] = static_cast<uint8_t>(p2);
  }
}

}  // namespace

OwnedArray<uint8_t> packbits_from_dosage_block(std::span<const float> block, uint64_t n_sites, uint64_t n_samples) {
  if (n_samples == 0) return OwnedArray<uint8_t>::zeros({0, 0});
  const uint64_t w = (n_samples + 7) / 8;
  if (block.size() < n_sites * n_samples)
    fail(ErrKind::Value, "block copy layout error: start=0, total=" + std::to_string(n_sites * n_samples) +
                             ", raw_len=" + std::to_string(block.size()));
  OwnedArray<uint8_t> out =
      OwnedArray<uint8_t>::zeros({static_cast<int64_t>(2 * n_sites), static_cast<int64_t>(w)});
  uint8_t* dst = out.data();
  const float* src = block.data();
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n_sites, 16), [&](const tbb::blocked_range<uint64_t>& r) {
    for (uint64_t i = r.begin(); i != r.end(); ++i) packbits_dosage_row(src + i * n_samples, n_samples, dst + i * 2 * w, w);
  });
  return out;
}

}  // namespace kp::gf
