// Chromosome windows over the site records of a rule-input file.
#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include <sys/stat.h>

#include "core/text/text.hpp"
#include "io/gfcore/resolver.hpp"
#include "stats/bramblet/bramblet.hpp"
#include "stats/rulescan/rulescan.hpp"

namespace kp::rulescan {

namespace {

constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();

// On overflow the result saturates toward the sign of b: INT64_MAX-1 + 5 gives INT64_MAX.
int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}
// On overflow the result saturates toward the opposite sign of b: INT64_MIN+1 - 5 gives INT64_MIN.
int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}
// Window bounds are stored as int32, so 64-bit bounds are clamped into that range.
int32_t clamp32(int64_t v) { return static_cast<int32_t>(std::clamp(v, kI32Min, kI32Max)); }

// (position, row) pairs of one chromosome.
using Pairs = std::vector<std::pair<int32_t, uint64_t>>;

// Appends the windows of one chromosome to `out`.
void chromosome_windows(const std::string& label, Pairs& pairs, int64_t extension, int64_t step,
                        std::vector<ChromWindow>& out) {
  // Sorting by (position, row) gives each window its rows in ascending position, then row.
  std::sort(pairs.begin(), pairs.end());
  const size_t m = pairs.size();
  // Pairs is never empty here, because windows_from_sites creates a chromosome only together with
  // its first pair.
  const int64_t first = pairs.front().first, last = pairs.back().first;
  // The window edges only move forward as the centre grows, so lo and hi only move forward too.
  // All windows of a chromosome together cost O(m) scanning plus the copies.
  size_t lo = 0, hi = 0;
  constexpr size_t none = std::numeric_limits<size_t>::max();
  size_t prev = none;  // the last window emitted for this label, when not `none`
  int64_t c = first;
  for (;;) {
    const int64_t start = std::max(sat_sub(c, extension), first);
    const int64_t end = std::min(sat_add(c, extension), last);
    while (lo < m && pairs[lo].first < start) ++lo;
    hi = std::max(hi, lo);
    while (hi < m && pairs[hi].first <= end) ++hi;
    if (hi > lo) {
      // Rows are unique within one chromosome, so the same count with the same first and last row
      // means the same slice. With positions 100, 200 and 300, extension 50 and step 10, the
      // windows centred at 100 and 110 both hold only the row at 100, so the second is dropped.
      const bool repeat = prev != none && out[prev].rows.size() == hi - lo &&
                          out[prev].rows.front() == pairs[lo].second && out[prev].rows.back() == pairs[hi - 1].second;
      if (!repeat) {
        ChromWindow w{label, {}, clamp32(start), clamp32(end)};
        w.rows.reserve(hi - lo);
        for (size_t i = lo; i < hi; ++i) w.rows.push_back(pairs[i].second);
        prev = out.size();
        out.push_back(std::move(w));
      }
    }
    // Positions 100 and 400 with extension 100 and step 150 give centres 100, 250 and 400. The
    // window [150, 350] is empty and not emitted, and the loop stops once the centre reaches 400.
    const int64_t next = sat_add(c, step);
    // A step read as negative would never reach the last position: the
    // centre only ever moves forward.
    if (c >= last || next > kI32Max || next <= c) break;
    c = next;
  }
  // This fallback covers a chromosome whose every window came out empty. Labels are unique per
  // chromosome, so the last window carrying another label means none was emitted for this one.
  if (out.empty() || out.back().label != label) {
    ChromWindow w{label, {}, static_cast<int32_t>(first), static_cast<int32_t>(std::min(last + 1, kI32Max))};
    w.rows.reserve(m);
    for (const auto& p : pairs) w.rows.push_back(p.second);
    out.push_back(std::move(w));
  }
}

// Any entry the stat call can read counts as existing, directories included.
bool exists_entry(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// The "_1"/"_2" test runs first, so at most one suffix is ever removed: "chr1_1+" loses only the
// "+".
std::string normalize_window_chrom(std::string_view label) {
  std::string_view t = text::trim(label);
  if (t.size() > 2 && (t.ends_with("_1") || t.ends_with("_2")))
    t.remove_suffix(2);
  else if (t.size() >= 2 && (t.back() == '+' || t.back() == '-'))
    t.remove_suffix(1);
  return std::string(t);
}

ChromWindow all_rows_window(uint64_t n_rows) {
  ChromWindow w{"ALL", {}, 0, 0};
  w.rows.resize(n_rows);
  for (uint64_t r = 0; r < n_rows; ++r) w.rows[r] = r;
  return w;
}

std::vector<ChromWindow> windows_from_sites(std::span<const SiteRecord> sites, uint64_t n_rows, int64_t extension,
                                            int64_t step) {
  const uint64_t n = std::min<uint64_t>(n_rows, sites.size());
  std::vector<std::string> order;
  std::vector<Pairs> pairs;
  std::unordered_map<std::string, size_t> slot;
  for (uint64_t r = 0; r < n; ++r) {
    std::string label = normalize_window_chrom(sites[r].chrom);
    // try_emplace gives a label the next slot only on first sight, so chromosomes keep the order
    // in which their labels first appear, whatever the map's own order.
    auto [it, fresh] = slot.try_emplace(label, order.size());
    if (fresh) {
      order.push_back(std::move(label));
      pairs.emplace_back();
    }
    pairs[it->second].emplace_back(sites[r].pos, r);
  }
  std::vector<ChromWindow> out;
  for (size_t i = 0; i < order.size(); ++i) chromosome_windows(order[i], pairs[i], extension, step, out);
  return out;
}

std::vector<ChromWindow> site_windows_from_bin(const std::string& bin_path, uint64_t n_rows, int64_t extension,
                                               int64_t step) {
  // Order matters here: the first suffix that exists wins, so ".site" is found before ".bin.site".
  static const char* const kSuffixes[] = {".bsite",     ".site",      ".site.tsv",  ".site.txt", ".site.csv",
                                          ".sites.tsv", ".sites.txt", ".sites.csv", ".bin.site"};
  const std::string stem = bramblet::bin_path_stem(bin_path);
  std::optional<std::string> found;
  for (const char* s : kSuffixes) {
    if (exists_entry(stem + s)) {
      found = stem + s;
      break;
    }
  }
  // Without a sidecar, or with only the file's own site list, the whole file
  // is one window.
  if (!found) return {all_rows_window(n_rows)};
  // The test ignores case, so a sidecar found as ".BIN.SITE" also gives the single "ALL" window.
  const std::string lower = text::ascii_lower(*found);
  if (lower.size() >= 9 && lower.ends_with(".bin.site")) return {all_rows_window(n_rows)};

  // The records are resolved before the n_rows test, so a resolver failure is raised even for an
  // empty file.
  const gf::GenotypeInput in = gf::resolve_genotype_input(bin_path, std::nullopt);
  if (n_rows == 0) return {};
  if (in.sites.empty()) return {all_rows_window(n_rows)};
  std::vector<ChromWindow> out = windows_from_sites(in.sites, n_rows, extension, step);
  if (out.empty()) out.push_back(all_rows_window(n_rows));
  return out;
}

std::vector<ChromWindow> bramblet_site_windows(std::span<const SiteRecord> sites, uint64_t n_rows,
                                               int64_t extension, int64_t step) {
  // This never returns an empty list: no records or no rows give "ALL", and windows_from_sites can
  // yield none only when no row has a site.
  if (sites.empty() || n_rows == 0) return {all_rows_window(n_rows)};
  std::vector<ChromWindow> out = windows_from_sites(sites, n_rows, extension, step);
  if (out.empty()) out.push_back(all_rows_window(n_rows));
  return out;
}

}  // namespace kp::rulescan
