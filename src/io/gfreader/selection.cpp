// Sample and site selection, site filters and name normalisation.
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "io/gfreader/gfreader.hpp"
#include "core/text/text.hpp"

namespace kp::gf {

namespace {

// The key borrows its chromosome text, so a map of these keys must not outlive the strings it was
// built from. In select_sites both the site list and the requested sites outlive the map.
struct ExactKey {
  std::string_view chrom;
  int32_t pos;
  bool operator==(const ExactKey&) const = default;
};
struct ExactKeyHash {
  size_t operator()(const ExactKey& k) const noexcept {
    // The position hash is offset by a constant and by shifted copies of the chromosome hash
    // before the xor. The result therefore depends on how the two parts pair, not on a plain xor
    // of them.
    size_t h = std::hash<std::string_view>{}(k.chrom);
    return h ^ (std::hash<int32_t>{}(k.pos) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
  }
};

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  // Only ASCII a to z change; every other byte, non-ASCII included, passes through.
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool ends_with_plink_suffix(std::string_view s) {
  if (s.size() < 4) return false;
  // The suffix test ignores case, so data.BED and data.bed both match. Strings shorter than four
  // bytes never match.
  std::string tail = text::ascii_lower(s.substr(s.size() - 4));
  return tail == ".bed" || tail == ".bim" || tail == ".fam";
}

}  // namespace

size_t SiteFilter::KeyPosHash::operator()(const KeyPos& k) const noexcept {
  // KeyPos uses the same hash as ExactKey, so the two hash alike for the same text and position.
  return ExactKeyHash{}(ExactKey{k.key, k.pos});
}

SampleSelection select_samples(const std::vector<std::string>& source_ids,
                               const std::optional<std::vector<std::string>>& sample_ids,
                               const std::optional<std::vector<uint64_t>>& sample_indices) {
  // The two sample options exclude each other. With neither given, every sample is kept in file
  // order along with the file's IDs.
  if (sample_ids && sample_indices) fail("Provide only one of sample_ids or sample_indices");
  const uint64_t n = source_ids.size();
  if (!sample_ids && !sample_indices) {
    SampleSelection sel = whole_sample_selection(n);
    sel.ids = source_ids;
    return sel;
  }
  if (sample_indices) {
    if (sample_indices->empty()) fail("sample_indices is empty");
    std::unordered_set<uint64_t> seen;
    seen.reserve(sample_indices->size());
    for (uint64_t idx : *sample_indices) {
      // Each index must be below the sample count and appear once. Checking before the selection
      // is built lets a bad list fail naming the offending index.
      if (idx >= n) fail("sample index out of range: " + std::to_string(idx));
      if (!seen.insert(idx).second) fail("duplicate sample index: " + std::to_string(idx));
    }
    SampleSelection sel = make_sample_selection(*sample_indices, n);
    sel.ids.reserve(sel.indices.size());
    // IDs come from sel.indices rather than from the request, so they follow whatever order
    // make_sample_selection keeps.
    for (uint64_t idx : sel.indices) sel.ids.push_back(source_ids[idx]);
    return sel;
  }
  if (sample_ids->empty()) fail("sample_ids is empty");
  // The map holds views into source_ids, which outlives it within this call.
  std::unordered_map<std::string_view, uint64_t> column;
  column.reserve(source_ids.size());
  for (uint64_t i = 0; i < n; ++i) column[source_ids[i]] = i;  // a repeated ID names its last column
  std::unordered_set<uint64_t> taken;
  taken.reserve(sample_ids->size());
  std::vector<uint64_t> indices;
  indices.reserve(sample_ids->size());
  for (const std::string& id : *sample_ids) {
    auto it = column.find(id);
    if (it == column.end()) fail("sample id not found: " + id);
    // Two requested names landing on one column fail, and so does a name given twice. Example:
    // with file IDs a, b, a, the name a maps only to column 2.
    if (!taken.insert(it->second).second) fail("duplicate sample id: " + id);
    indices.push_back(it->second);
  }
  SampleSelection sel = make_sample_selection(std::move(indices), n);
  // The IDs kept here are the requested names, in request order.
  sel.ids = *sample_ids;
  return sel;
}

SiteSelection select_sites(const std::vector<SiteRecord>& sites, const std::optional<SnpRange>& snp_range,
                           const std::optional<std::vector<uint64_t>>& snp_indices,
                           const std::optional<ChromRange>& bim_range,
                           const std::optional<std::vector<ChromPos>>& snp_sites) {
  int given = int(snp_range.has_value()) + int(snp_indices.has_value()) + int(bim_range.has_value()) +
              int(snp_sites.has_value());
  if (given >= 2) fail("Provide only one of snp_range, snp_indices, bim_range, or snp_sites");
  // No option gives nullopt, which combine_site_selection treats as every row.
  if (given == 0) return std::nullopt;
  const uint64_t rows = sites.size();
  std::vector<uint64_t> out;
  if (snp_range) {
    auto [start, end] = *snp_range;
    // snp_range is half open: (2, 5) selects rows 2, 3 and 4. An empty range, or an end past the
    // last row, fails.
    if (!(start < end && end <= rows)) {
      fail("invalid snp_range: (" + std::to_string(start) + ", " + std::to_string(end) + ")");
    }
    out.reserve(end - start);
    for (uint64_t r = start; r < end; ++r) out.push_back(r);
    return out;
  }
  if (snp_indices) {
    if (snp_indices->empty()) fail("snp_indices is empty");
    std::unordered_set<uint64_t> seen;
    seen.reserve(snp_indices->size());
    for (uint64_t idx : *snp_indices) {
      if (idx >= rows) fail("snp index out of range: " + std::to_string(idx));
      if (!seen.insert(idx).second) fail("duplicate snp index: " + std::to_string(idx));
    }
    // Valid indices are returned in the caller's order, unsorted.
    return *snp_indices;
  }
  if (bim_range) {
    if (bim_range->start > bim_range->end) fail("bim_range start > end");
    for (uint64_t r = 0; r < rows; ++r) {
      const SiteRecord& s = sites[r];
      // bim_range compares chromosome text exactly, without normalize_chrom_key, and includes both
      // ends. No matching row gives an empty selection, not an error.
      if (s.chrom == bim_range->chrom && s.pos >= bim_range->start && s.pos <= bim_range->end) out.push_back(r);
    }
    return out;
  }
  if (snp_sites->empty()) fail("snp_sites is empty");
  std::unordered_map<ExactKey, std::vector<uint64_t>, ExactKeyHash> where;
  where.reserve(rows);
  // One (chromosome, position) can name several rows, and all of them are kept. A site requested
  // twice adds its rows twice, and rows follow request order.
  for (uint64_t r = 0; r < rows; ++r) where[ExactKey{sites[r].chrom, sites[r].pos}].push_back(r);
  for (const ChromPos& want : *snp_sites) {
    auto it = where.find(ExactKey{want.chrom, want.pos});
    if (it == where.end()) fail("snp site not found: (" + want.chrom + ", " + std::to_string(want.pos) + ")");
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  return out;
}

SiteFilter select_site_ranges(const std::optional<std::vector<ChromPos>>& snp_sites,
                              const std::optional<ChromRange>& bim_range,
                              const std::optional<std::vector<std::string>>& chr_keys,
                              std::optional<int32_t> bp_min, std::optional<int32_t> bp_max,
                              const std::optional<std::vector<ChromRange>>& ranges) {
  if (bp_min && bp_max && *bp_max < *bp_min) fail("bp_min cannot be greater than bp_max");
  SiteFilter f;
  // An empty snp_sites list leaves site_set unset, so it does not restrict the filter.
  if (snp_sites && !snp_sites->empty()) {
    f.site_set.emplace();
    f.site_set->reserve(snp_sites->size());
    for (const ChromPos& s : *snp_sites) f.site_set->insert({normalize_chrom_key(s.chrom), s.pos});
  }
  if (bim_range) {
    if (bim_range->end < bim_range->start) fail("bim_range start cannot be greater than end");
    // Chromosome names in the filter are normalised here, and site chromosomes in
    // site_filter_matches, so chr1, Chr1 and 1 compare equal.
    f.bim_range = ChromRange{normalize_chrom_key(bim_range->chrom), bim_range->start, bim_range->end};
  }
  if (chr_keys) {
    std::unordered_set<std::string> keys;
    for (const std::string& k : *chr_keys) {
      std::string key = normalize_chrom_key(k);
      // Keys that normalise to an empty string are dropped. If none remain, the chromosome test
      // stays unset.
      if (!key.empty()) keys.insert(std::move(key));
    }
    if (!keys.empty()) f.chrom_keys = std::move(keys);
  }
  f.bp_min = bp_min;
  f.bp_max = bp_max;
  if (ranges) {
    // ranges_given is set even for an empty list, whereas site_filter_matches tests ranges only
    // when the list holds entries.
    f.ranges_given = true;
    for (const ChromRange& r : *ranges) {
      if (r.end < r.start) fail("One range has start > end");
      f.ranges.push_back(ChromRange{normalize_chrom_key(r.chrom), r.start, r.end});
    }
  }
  return f;
}

bool site_filter_matches(const SiteFilter& filter, const SiteRecord& site) {
  // Every set condition must hold, while a site passes the ranges list if it lies in any one
  // range. The site's chromosome is normalised once for all the tests.
  std::string key = normalize_chrom_key(site.chrom);
  const int32_t p = site.pos;
  if (filter.site_set && !filter.site_set->count(SiteFilter::KeyPos{key, p})) return false;
  if (filter.bim_range &&
      !(key == filter.bim_range->chrom && filter.bim_range->start <= p && p <= filter.bim_range->end))
    return false;
  if (filter.chrom_keys && !filter.chrom_keys->count(key)) return false;
  if (filter.bp_min && p < *filter.bp_min) return false;
  if (filter.bp_max && p > *filter.bp_max) return false;
  if (!filter.ranges.empty()) {
    bool any = false;
    for (const ChromRange& r : filter.ranges) {
      if (key == r.chrom && r.start <= p && p <= r.end) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  return true;
}

void site_selection_retain(SiteSelection& selection, const std::vector<SiteRecord>& sites, const SiteFilter& filter) {
  if (!selection) return;
  std::vector<uint64_t>& rows = *selection;
  size_t w = 0;
  for (uint64_t r : rows) {
    KP_CHECK(r < sites.size(), "selected row outside the site list");
    // Kept rows are compacted to the front in their original order, then the tail is cut off.
    if (site_filter_matches(filter, sites[r])) rows[w++] = r;
  }
  rows.resize(w);
}

SiteSelection combine_site_selection(const std::vector<SiteRecord>& sites, SiteSelection selection,
                                     const SiteFilter& filter) {
  // An empty filter returns the selection untouched, nullopt included. Otherwise an existing
  // selection is narrowed, and nullopt becomes a scan of every row.
  if (filter.empty()) return selection;
  if (selection) {
    site_selection_retain(selection, sites, filter);
    return selection;
  }
  std::vector<uint64_t> rows;
  for (uint64_t r = 0; r < sites.size(); ++r)
    if (site_filter_matches(filter, sites[r])) rows.push_back(r);
  return rows;
}

std::string normalize_chrom_key(std::string_view text_in) {
  std::string_view t = text::trim(text_in);
  // Example: " chr x " trims to "chr x", then loses "chr" and the inner space to give X. "chr"
  // alone gives an empty key.
  if (t.size() >= 3 && text::ascii_lower(t.substr(0, 3)) == "chr") t = text::trim(t.substr(3));
  return ascii_upper(t);
}

std::string plink_prefix_from_path(std::string_view path) {
  std::string_view t = text::trim(path);
  // The path is trimmed before the suffix test, so "a.bim " gives "a".
  if (ends_with_plink_suffix(t)) t = t.substr(0, t.size() - 4);
  return std::string(t);
}

std::string cut_plink_suffix(std::string_view prefix) {
  // This does not trim, so "a.bim " keeps its suffix because its last four bytes are "bim ".
  if (ends_with_plink_suffix(prefix)) prefix = prefix.substr(0, prefix.size() - 4);
  return std::string(prefix);
}

}  // namespace kp::gf
