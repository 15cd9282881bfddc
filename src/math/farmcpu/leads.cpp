// Lead markers by position bins.
#include <algorithm>
#include <bit>
#include <cstring>

#include "core/values.hpp"
#include "math/farmcpu/farmcpu.hpp"

namespace kp::farmcpu {

namespace {

// IEEE totalOrder as a signed integer key: sign-magnitude bits turned into
// two's complement order (-NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN).
inline int64_t total_order_key(double v) {
  const int64_t b = std::bit_cast<int64_t>(v);
  return b < 0 ? b ^ INT64_MAX : b;
}

// Euclidean (floor) quotient for sz > 0.
inline int64_t bin_of(int64_t key, int64_t sz) {
  int64_t q = key / sz;
  if (key % sz < 0) --q;
  return q;
}

}  // namespace

std::vector<uint64_t> farmcpu_select_bin_leads(int64_t sz, uint64_t n_lead, std::span<const double> pvalue,
                                               std::span<const int64_t> pos) {
  const size_t n = pvalue.size();
  if (n_lead == 0 || n == 0) return {};
  KP_CHECK(sz > 0 && pos.size() >= n, "bin lead arguments");
  std::vector<int64_t> bins(n), keys(n);
  bool ascending = true;
  // Keys usually come in position order: while a key stays inside the bin of
  // the one before ([lo, lo + sz)), no division is needed.
  int64_t cur = 0, lo = 0;
  bool have = false;
  for (size_t i = 0; i < n; ++i) {
    const int64_t key = pos[i];
    if (!(have && key >= lo &&
          static_cast<uint64_t>(key) - static_cast<uint64_t>(lo) < static_cast<uint64_t>(sz))) {
      cur = bin_of(key, sz);
      int64_t rem = key % sz;
      if (rem < 0) rem += sz;
      have = !__builtin_sub_overflow(key, rem, &lo);  // lo = first key of the bin
    }
    bins[i] = cur;
    keys[i] = total_order_key(pvalue[i]);
    if (i > 0 && bins[i] < bins[i - 1]) ascending = false;
  }
  // Bin leads in ascending bin order: the first index of the smallest key in
  // each bin. With bins ascending along the markers every bin is one run.
  std::vector<uint64_t> leads;
  if (ascending) {
    for (size_t i = 0; i < n;) {
      size_t best = i, j = i + 1;
      for (; j < n && bins[j] == bins[i]; ++j)
        if (keys[j] < keys[best]) best = j;
      leads.push_back(best);
      i = j;
    }
  } else {
    std::vector<uint64_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
      return bins[a] != bins[b] ? bins[a] < bins[b] : keys[a] < keys[b];
    });
    for (size_t t = 0; t < n; ++t)
      if (t == 0 || bins[order[t]] != bins[order[t - 1]]) leads.push_back(order[t]);
  }
  std::stable_sort(leads.begin(), leads.end(), [&](uint64_t a, uint64_t b) { return keys[a] < keys[b]; });
  if (leads.size() > n_lead) leads.resize(n_lead);
  std::sort(leads.begin(), leads.end());
  return leads;
}

}  // namespace kp::farmcpu
