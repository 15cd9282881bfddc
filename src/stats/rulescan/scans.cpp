// Rule searches per group of genomic regions and per chromosome window, on a
// rule-input file read once per call.
#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "io/gfcore/resolver.hpp"
#include "stats/rulescan/rulescan.hpp"

namespace kp::rulescan {

namespace {

// The response copied and checked, every value looked at.
struct CheckedResponse {
  // Owned copy of the response; the spans handed out by view() point into these vectors, so this
  // object must outlive every Response built from it.
  std::vector<double> values;
  std::vector<uint8_t> bytes;
  ResponseKind kind;

  // The values are checked on the copy: prepare_binary_y fills the bytes for a binary response,
  // and check_continuous_y checks a continuous one. In both scans this runs before the file is
  // loaded, so a rejected response fails before any I/O.
  CheckedResponse(ResponseKind k, std::span<const double> y) : values(y.begin(), y.end()), kind(k) {
    if (k == ResponseKind::Binary)
      bytes = bramblet::prepare_binary_y(values);
    else
      bramblet::check_continuous_y(values);
  }
  // The values span is always set; the byte span is set only for a binary response and stays
  // nullopt for a continuous one.
  Response view() const {
    Response r{kind, values, std::nullopt};
    if (kind == ResponseKind::Binary) r.bytes = std::span<const uint8_t>(bytes);
    return r;
  }
};

// Only a y shorter than the file's sample count fails; a longer y passes this check.
void check_length(const char* fn, size_t len, uint64_t n_samples) {
  if (len < n_samples)
    fail(ErrKind::Value, std::string(fn) + ": y length=" + std::to_string(len) + " smaller than n_samples=" +
                             std::to_string(n_samples));
}

// The search on the listed file rows (local row j = file row rows[j]); the
// chosen rows mapped back to file rows, in local order.
std::pair<double, std::vector<uint64_t>> search_rows(const BitRowMatrix& m, std::span<const uint64_t> rows,
                                                     const Response& y, uint64_t max_pick, uint64_t beam_width,
                                                     const std::vector<uint64_t>* ids) {
  // When the listed rows are exactly 0..n_rows-1 in order, the file's words are used as they are
  // and no copy is made. Rows {0,1,2} of a 3-row file skip the gather; rows {0,2} are gathered
  // into a 2-row matrix.
  bool identity = rows.size() == m.n_rows;
  for (size_t j = 0; identity && j < rows.size(); ++j) identity = rows[j] == j;
  std::vector<uint64_t> gathered;
  if (!identity) gathered = gather_rows_by_indices(m.words, m.row_words, rows);
  std::span<const uint64_t> words = identity ? std::span<const uint64_t>(m.words) : std::span<const uint64_t>(gathered);
  // The feature ids are indexed by file row and are re-indexed here by local row j. This needs
  // every listed row to be below ids->size(), which holds because feature_ids_for_rows returns one
  // id per file row.
  std::vector<uint64_t> local_ids;
  std::optional<std::span<const uint64_t>> id_span;
  if (ids) {
    local_ids.reserve(rows.size());
    for (uint64_t r : rows) local_ids.push_back((*ids)[r]);
    id_span = std::span<const uint64_t>(local_ids);
  }
  BeamSearchResult res = beam_search_and_with_group_exclusion(words, m.row_words, rows.size(), m.n_samples, y,
                                                              max_pick, beam_width, id_span);
  // Local indices from the search are turned back into file rows. Both callers pass ascending
  // rows, so the picks come back ascending too.
  for (uint64_t& j : res.indices) {
    KP_CHECK(j < rows.size(), "rule search: selected row out of range");
    j = rows[j];
  }
  return {res.score, std::move(res.indices)};
}

}  // namespace

// With no groups this returns before the response text is parsed or the file is opened, so neither
// is checked.
std::vector<GroupResult> scan_groups_bin(const ScanGroupsArgs& a) {
  if (a.groups.empty()) return {};
  const ResponseKind kind = bramblet::parse_response_kind(a.response);
  const CheckedResponse y(kind, a.y_train.span());
  const BitRowMatrix m = load_bin01_as_u64_words(a.bin_path);
  // The length check comes after the load because n_samples comes from the file.
  check_length("bramblet_scan_groups_bin", y.values.size(), m.n_samples);
  const gf::GenotypeInput in = gf::resolve_genotype_input(a.bin_path, std::nullopt);

  // Site index: normalised label -> (position, row) sorted.
  std::unordered_map<std::string, std::vector<std::pair<int32_t, uint64_t>>> index;
  // Only rows that have both a matrix row and a site record go into the index.
  const uint64_t n_sited = std::min<uint64_t>(m.n_rows, in.sites.size());
  for (uint64_t r = 0; r < n_sited; ++r) index[normalize_window_chrom(in.sites[r].chrom)].emplace_back(in.sites[r].pos, r);
  // Sorting by (position, row) lets lower_bound find each region's first site below.
  for (auto& [label, pairs] : index) std::sort(pairs.begin(), pairs.end());

  std::vector<uint64_t> ids;
  if (a.enforce_feature_exclusion) ids = feature_ids_for_rows(in.sites, m.n_rows);
  const Response resp = y.view();

  std::vector<GroupResult> out;
  out.reserve(a.groups.size());
  std::vector<uint64_t> rows;
  for (size_t g = 0; g < a.groups.size(); ++g) {
    rows.clear();
    for (const auto& [chrom, s, e] : a.groups[g]) {
      const auto it = index.find(normalize_window_chrom(chrom));
      if (it == index.end()) continue;
      const auto& pairs = it->second;
      // A region's bounds may come in either order and both are included: ("chr1", 200, 100)
      // covers positions 100..200.
      const int32_t lo = std::min(s, e), hi = std::max(s, e);
      // Because rows are never negative, the probe (lo, 0) lands on the first site whose position
      // is at least lo.
      auto p = std::lower_bound(pairs.begin(), pairs.end(), std::pair<int32_t, uint64_t>(lo, 0));
      for (; p != pairs.end() && p->first <= hi; ++p) rows.push_back(p->second);
    }
    // A group that matches no site is reported as (g, 0, -inf, empty) and is not searched.
    if (rows.empty()) {
      out.emplace_back(g, 0, -std::numeric_limits<double>::infinity(), std::vector<uint64_t>{});
      continue;
    }
    // Overlapping regions can list the same row twice. Sort plus unique gives distinct ascending
    // rows, and the count reported is the distinct count.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    auto [score, picks] =
        search_rows(m, rows, resp, a.max_pick, a.beam_width, a.enforce_feature_exclusion ? &ids : nullptr);
    out.emplace_back(g, rows.size(), score, std::move(picks));
  }
  return out;
}

std::vector<WindowResult> scan_windows_bin(const ScanWindowsArgs& a) {
  const ResponseKind kind = bramblet::parse_response_kind(a.response);
  if (a.extension == 0) fail(ErrKind::Value, "bramblet_scan_windows_bin: extension must be > 0");
  // When no step is given it is half the extension, but at least 1: extension 50000 gives 25000,
  // and extension 1 gives 1. An explicit step of 0 fails on the next line.
  const uint64_t step = a.step ? *a.step : std::max<uint64_t>(1, a.extension / 2);
  if (step == 0) fail(ErrKind::Value, "bramblet_scan_windows_bin: step must be > 0");
  const CheckedResponse y(kind, a.y_train.span());
  const BitRowMatrix m = load_bin01_as_u64_words(a.bin_path);
  check_length("bramblet_scan_windows_bin", y.values.size(), m.n_samples);
  const gf::GenotypeInput in = gf::resolve_genotype_input(a.bin_path, std::nullopt);
  const std::vector<ChromWindow> windows =
      bramblet_site_windows(in.sites, m.n_rows, static_cast<int64_t>(a.extension), static_cast<int64_t>(step));
  std::vector<uint64_t> ids;
  if (a.enforce_feature_exclusion) ids = feature_ids_for_rows(in.sites, m.n_rows);
  const Response resp = y.view();

  std::vector<WindowResult> out;
  // Windows are numbered k+1 over all windows, so skipped empty ones leave gaps in the numbering.
  for (size_t k = 0; k < windows.size(); ++k) {
    const ChromWindow& w = windows[k];
    if (w.rows.empty()) continue;
    auto [score, picks] =
        search_rows(m, w.rows, resp, a.max_pick, a.beam_width, a.enforce_feature_exclusion ? &ids : nullptr);
    out.emplace_back(k + 1, w.label, w.start, w.end, w.rows.size(), score, std::move(picks));
  }
  return out;
}

}  // namespace kp::rulescan
