// Merging of several genotype inputs on the union of their sites.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "core/paths.hpp"
#include "io/gmerge/gmerge.hpp"
#include "core/text/text.hpp"

namespace kp::gmerge {

namespace {

// Describes how an input's own alleles relate to the reference pair chosen for the site.
enum class Align { Same, Swapped, Complement, ComplementSwapped, Unaligned };

// REF and ALT upper-cased when they are two different single letters A, C,
// G, T (any case) without ",".
std::optional<std::pair<char, char>> merge_snp_alleles(const std::string& r, const std::string& a) {
  // Only single-character alleles qualify, so "AT" or "A,T" are rejected here.
  if (r.size() != 1 || a.size() != 1) return std::nullopt;
  auto up = [](char c) -> char {
    c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    return (c == 'A' || c == 'C' || c == 'G' || c == 'T') ? c : 0;
  };
  const char R = up(r[0]), A = up(a[0]);
  // up returns 0 for any letter other than A, C, G or T. Identical alleles such as A/A are
  // rejected as well.
  if (R == 0 || A == 0 || R == A) return std::nullopt;
  return std::make_pair(R, A);
}

// Only A, C, G and T reach this function, so the default case maps G to C.
char complement(char c) {
  switch (c) {
    case 'A': return 'T';
    case 'T': return 'A';
    case 'C': return 'G';
    default: return 'C';
  }
}

// The order of the checks decides ambiguous pairs. For reference A/T, an input T/A matches both
// Swapped and ComplementSwapped, and it is reported as Swapped because that check comes first.
Align merge_site_alignment(const std::pair<char, char>& own, char ref, char alt) {
  const auto [r, a] = own;
  if (r == ref && a == alt) return Align::Same;
  if (r == alt && a == ref) return Align::Swapped;
  if (complement(r) == ref && complement(a) == alt) return Align::Complement;
  if (complement(r) == alt && complement(a) == ref) return Align::ComplementSwapped;
  return Align::Unaligned;
}

// True when the input's ALT is the site's REF, so its dosages must become 2 − x.
bool swaps(Align a) { return a == Align::Swapped || a == Align::ComplementSwapped; }

// "D{digits}_" at the start: a name that already carries an input prefix.
bool has_input_prefix(const std::string& name) {
  // "D1_x" and "D12_" qualify. "D_x" fails because it has no digit, and "D12" fails because it has
  // no underscore.
  if (name.size() < 3 || name[0] != 'D') return false;
  size_t i = 1;
  while (i < name.size() && name[i] >= '0' && name[i] <= '9') ++i;
  return i > 1 && i < name.size() && name[i] == '_';
}

// One cursor per input holds that input's current site and row. live turns false at the end of the
// input.
struct Cursor {
  GenotypeStream stream;
  SiteRecord site;
  std::vector<int8_t> bytes;  // 0, 1, 2 copies of ALT; -9 missing
  ChromKey key;
  bool live = false;
  uint64_t n = 0;  // the input's sample count

  // The key is recomputed only for a live site, so a finished cursor keeps its last key unused.
  void advance() {
    live = stream.next_bytes(site, bytes);
    if (live) key = merge_chrom_key(site.chrom);
  }
};

// Sites are ordered by chromosome key, then position. Because the comparison is strict, the
// lowest-indexed input wins ties.
bool before(const Cursor& a, const Cursor& b) {
  if (a.key != b.key) return a.key < b.key;
  return a.site.pos < b.site.pos;
}

// Called values (bytes 0, 1, 2) of a row and their sum. Counts run in
// 32-bit lanes over blocks short enough not to overflow, so that the loop
// vectorises.
void count_called(const int8_t* __restrict b, size_t n, uint64_t& called, uint64_t& total) {
  // One block's sum is at most 2 × 2^28 = 2^29, well under 2^32.
  constexpr size_t kBlock = size_t{1} << 28;  // 2 * kBlock < 2^32
  uint64_t c = 0, t = 0;
  for (size_t lo = 0; lo < n; lo += kBlock) {
    const size_t hi = std::min(n, lo + kBlock);
    uint32_t bc = 0, bt = 0;
    for (size_t j = lo; j < hi; ++j) {
      // As unsigned, -9 becomes 247, so only 0, 1 and 2 are counted.
      const uint8_t v = static_cast<uint8_t>(b[j]);
      const uint32_t ok = v <= 2 ? 1u : 0u;
      bc += ok;
      bt += ok * v;
    }
    c += bc;
    t += bt;
  }
  called = c;
  total = t;
}

}  // namespace

MergeOutcome merge_genotypes(const MergeArgs& a) {
  // All argument checks come before any file is checked or opened.
  if (a.inputs.size() < 2) fail(ErrKind::Value, "inputs must contain at least 2 items");
  const OutFormat fmt = merge_out_fmt(a.out, a.out_fmt);
  if (!(a.maf >= 0.0 && a.maf <= 0.5)) fail(ErrKind::Value, "maf must be within [0, 0.5]");
  if (!(a.geno >= 0.0 && a.geno <= 1.0)) fail(ErrKind::Value, "geno must be within [0, 1]");

  InputFiles files;
  for (const std::string& in : a.inputs)
    for (const std::string& f : GenotypeStream::input_files(in)) files.file(f);
  for (const std::string& f : output_files(fmt, a.out)) refuse_output_over_inputs("out", f, files);
  OutputFiles().files("out", output_files(fmt, a.out)).refuse_shared();

  const size_t k = a.inputs.size();
  std::vector<Cursor> cur;
  cur.reserve(k);
  for (const std::string& in : a.inputs) cur.push_back(Cursor{GenotypeStream::open(in), {}, {}, {}, false, 0});

  MergeOutcome result;
  MergeStats& st = result.stats;
  st.n_inputs = k;
  st.out_fmt = fmt == OutFormat::Vcf ? "vcf" : "plink";
  st.out = a.out;
  std::vector<std::string> names;
  std::unordered_set<std::string> taken;
  for (size_t i = 0; i < k; ++i) {
    const auto& ids = cur[i].stream.sample_ids();
    cur[i].n = ids.size();
    st.sample_counts.push_back(ids.size());
    for (const std::string& id : ids) {
      // Each ID is checked as read from its input, before any prefix or suffix is added.
      gf::check_sample_id(id, fmt == OutFormat::Vcf ? gf::SampleIdField::TabColumn : gf::SampleIdField::FamField);
      std::string cand = a.sample_prefix && !has_input_prefix(id) ? "D" + std::to_string(i + 1) + "_" + id : id;
      std::string name = cand;
      // A name already taken gets "__dup2", then "__dup3" and so on until it is unique. For
      // example, "s1" in two inputs gives "s1" and "s1__dup2".
      for (uint64_t dup = 2; !taken.insert(name).second; ++dup) name = cand + "__dup" + std::to_string(dup);
      names.push_back(std::move(name));
    }
  }
  st.n_samples_total = names.size();
  st.per_input_present_sites.assign(k, 0);
  st.per_input_unaligned_sites.assign(k, 0);
  st.per_input_absent_sites.assign(k, 0);

  GenotypeOutput out;
  if (fmt == OutFormat::Plink) {
    std::vector<std::string> fam;
    fam.reserve(names.size());
    // The FID is always "0", and the IID is the merged name.
    for (const std::string& nm : names) fam.push_back("0\t" + nm + "\t0\t0\t0\t-9");
    out = GenotypeOutput::plink(a.out, fam);
  } else {
    out = GenotypeOutput::vcf(a.out, names);
  }
  // This loads each input's first site before the walk starts.
  for (Cursor& c : cur) c.advance();

  std::vector<char> matching(k);
  std::vector<Align> align(k);
  std::vector<std::optional<std::pair<char, char>>> own(k);
  std::vector<uint64_t> called(k), total(k);
  std::vector<int8_t> row;
  EncodedSite encoded;
  std::unordered_set<std::string> written;
  std::string site_key;
  for (;;) {
    size_t pick = k;
    for (size_t i = 0; i < k; ++i) {
      if (cur[i].live && (pick == k || before(cur[i], cur[pick]))) pick = i;
    }
    // No live cursor is left, so every input is exhausted.
    if (pick == k) break;
    ++st.n_sites_union_seen;
    // Matching uses the exact chromosome text, not the key. "chr1" and "1" share a key but are
    // treated as different union sites.
    const std::string chrom = cur[pick].site.chrom;
    const int32_t pos = cur[pick].site.pos;
    for (size_t i = 0; i < k; ++i) {
      matching[i] = cur[i].live && cur[i].site.pos == pos && cur[i].site.chrom == chrom;
    }

    // Reference alleles: the first matching input with a usable SNP.
    std::optional<std::pair<char, char>> ref_pair;
    // The search stops at the first usable SNP. Unusable matching inputs before it each add to a
    // drop counter, so one site can add more than one. When no input is usable, the site is not
    // written.
    for (size_t i = 0; i < k && !ref_pair; ++i) {
      if (!matching[i]) continue;
      const SiteRecord& s = cur[i].site;
      own[i] = merge_snp_alleles(s.ref_allele, s.alt_allele);
      if (own[i]) {
        ref_pair = own[i];
      } else if (s.ref_allele.find(',') != std::string::npos || s.alt_allele.find(',') != std::string::npos) {
        ++st.n_sites_dropped_multiallelic;
      } else {
        ++st.n_sites_dropped_non_snp;
      }
    }
    if (ref_pair) {
      auto [REF, ALT] = *ref_pair;
      for (size_t i = 0; i < k; ++i) {
        if (!matching[i]) continue;
        const SiteRecord& s = cur[i].site;
        // Alleles are recomputed for every matching input, including ones visited above. An
        // unusable input becomes Unaligned.
        own[i] = merge_snp_alleles(s.ref_allele, s.alt_allele);
        align[i] = own[i] ? merge_site_alignment(*own[i], REF, ALT) : Align::Unaligned;
      }
      // Orientation: ALT becomes the minor allele over the aligned calls.
      // Orientation over the aligned calls (whole dosages: the sums are exact).
      uint64_t sum = 0, count = 0;
      for (size_t i = 0; i < k; ++i) {
        if (!matching[i] || align[i] == Align::Unaligned) continue;
        count_called(cur[i].bytes.data(), cur[i].bytes.size(), called[i], total[i]);
        // A swapped input's ALT dosage in reference orientation is 2 × called − total. For
        // example, 10 called with a total of 4 gives 16.
        sum += swaps(align[i]) ? 2 * called[i] - total[i] : total[i];
        count += called[i];
      }
      // A frequency of exactly 0.5 keeps the reference orientation.
      const bool flip = count > 0 && static_cast<double>(sum) / (2.0 * static_cast<double>(count)) > 0.5;
      if (flip) std::swap(REF, ALT);

      row.clear();
      for (size_t i = 0; i < k; ++i) {
        if (!matching[i]) {
          ++st.per_input_absent_sites[i];
          // An absent input still takes n columns, so columns stay in input order with the names.
          row.insert(row.end(), cur[i].n, int8_t{-9});
          continue;
        }
        ++st.per_input_present_sites[i];
        if (align[i] == Align::Unaligned) {
          ++st.per_input_unaligned_sites[i];
          row.insert(row.end(), cur[i].n, int8_t{-9});
          continue;
        }
        const int8_t* __restrict src = cur[i].bytes.data();
        const size_t m = cur[i].bytes.size();
        const size_t at = row.size();
        row.resize(at + m);
        int8_t* __restrict dst = row.data() + at;
        // The dosage is inverted exactly when the input's own swap and the site flip disagree.
        if (swaps(align[i]) != flip) {
          for (size_t j = 0; j < m; ++j) dst[j] = src[j] < 0 ? int8_t{-9} : static_cast<int8_t>(2 - src[j]);
        } else {
          std::memcpy(dst, src, m);
        }
      }
      // The merged row's called values and dosage sum, from the inputs' counts.
      uint64_t n_called = 0, dosage = 0;
      for (size_t i = 0; i < k; ++i) {
        if (!matching[i] || align[i] == Align::Unaligned) continue;
        n_called += called[i];
        dosage += swaps(align[i]) != flip ? 2 * called[i] - total[i] : total[i];
      }
      // row.size() is the total sample count. With no samples at all, missing is 1.0, which fails
      // only when geno < 1.
      const double missing =
          row.empty() ? 1.0 : 1.0 - static_cast<double>(n_called) / static_cast<double>(row.size());
      bool keep = true;
      if (missing > a.geno) {
        ++st.n_sites_dropped_geno;
        keep = false;
      } else if (a.maf > 0.0) {
        double f = n_called ? static_cast<double>(dosage) / (2.0 * static_cast<double>(n_called)) : 0.0;
        // The frequency is folded to the minor allele. With maf 0 this test is skipped entirely.
        if (f > 0.5) f = 1.0 - f;
        if (a.maf > f) {
          ++st.n_sites_dropped_maf;
          keep = false;
        }
      }
      if (keep) {
        // The key is the chromosome text, a NUL byte, then the decimal position. A later kept site
        // with the same text and position is skipped.
        site_key = chrom;
        site_key.push_back('\0');
        site_key += std::to_string(pos);
        if (!written.insert(site_key).second) {
          ++result.skipped_written_sites;
        } else {
          out.encode(encoded, chrom, pos, std::string(1, REF), std::string(1, ALT), row);
          out.write(encoded);
          ++st.n_sites_written;
        }
      }
    }
    for (size_t i = 0; i < k; ++i) {
      // Only the inputs that took part in this site move on. The others keep their current site
      // for a later union site.
      if (matching[i]) cur[i].advance();
    }
  }
  out.finish();
  return result;
}

}  // namespace kp::gmerge
