// HapMap records: letter calls counted against the line's two alleles.
#include <string>

#include "io/gfcore/vcf.hpp"
#include "core/text/text.hpp"
#include "core/values.hpp"

namespace kp::gf {

namespace {

// Upper-cases ASCII letters only; every other byte is returned unchanged.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
bool is_allele(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// Gives a partner allele when only one is known: 'A' pairs with 'C', and every other letter pairs
// with 'A' (e.g. 'G' gives 'A').
char other_of(char x) { return x == 'A' ? 'C' : 'A'; }

// First allele letter (after upper-casing) of a piece, or 0.
char first_allele_letter(std::string_view piece) {
  for (char c : piece) {
    char u = upper(c);
    if (is_allele(u)) return u;
  }
  return 0;
}

// Calls f(piece) for every non-empty piece of s split on any of `seps`.
template <class F>
void for_pieces(std::string_view s, std::string_view seps, F&& f) {
  // The loop runs while pos <= size so that the piece after the last separator is still handled.
  // Adjacent separators give empty pieces, which are skipped: "A//C" on "/" yields "A" and "C".
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t cut = s.find_first_of(seps, pos);
    std::string_view piece = s.substr(pos, cut == std::string_view::npos ? std::string_view::npos : cut - pos);
    if (!piece.empty()) f(piece);
    if (cut == std::string_view::npos) break;
    pos = cut + 1;
  }
}

bool skip_line(std::string_view trimmed) { return trimmed.empty() || trimmed[0] == '#'; }

}  // namespace

// Tabs are tried first. If they give fewer than 12 fields, the line is split on any whitespace
// instead, so files separated by spaces also parse.
void split_hapmap_fields(std::string_view line, std::vector<std::string_view>& fields) {
  line = rtrim_space(line);
  split_tabs(line, fields);
  if (fields.size() < 12) split_whitespace(line, fields);
}

std::optional<std::pair<char, char>> decode_hapmap_call(std::string_view call) {
  call = text::trim(call);
  if (call.empty()) return std::nullopt;
  // Upper-cased copy (calls are short; longer ones keep their first bytes).
  char buf[8];
  // Calls longer than 8 bytes skip the missing-value tokens, which are all shorter than that, and
  // go straight to decoding.
  bool small = call.size() <= sizeof(buf);
  if (small) {
    for (size_t i = 0; i < call.size(); ++i) buf[i] = upper(call[i]);
    std::string_view u(buf, call.size());
    if (u == "./." || u == ".|." || u == "--" || u == "NN" || u == "NA" || u == "-" || u == "." || u == "N")
      return std::nullopt;
  }
  // With a separator, the first two pieces that contain an allele letter form the pair, and pieces
  // without one are passed over: "a/N/g" gives ('A','G').
  if (call.find_first_of("/|") != std::string_view::npos) {
    char got[2];
    int n = 0;
    for_pieces(call, "/|", [&](std::string_view piece) {
      if (n < 2) {
        char c = first_allele_letter(piece);
        if (c) got[n++] = c;
      }
    });
    if (n < 2) return std::nullopt;
    return std::make_pair(got[0], got[1]);
  }
  // Without a separator, the first two letters anywhere in the call are taken: "ag" gives
  // ('A','G'), while "AN" fails the allele check below.
  char letters[2];
  int n = 0;
  for (char c : call) {
    if (is_letter(c)) {
      letters[n++] = upper(c);
      if (n == 2) break;
    }
  }
  if (n == 0) return std::nullopt;
  // A lone letter is either a homozygous base or an IUPAC ambiguity code mapped to its
  // heterozygous pair, e.g. "R" gives ('A','G').
  if (n == 1) {
    switch (letters[0]) {
      case 'A': case 'C': case 'G': case 'T': return std::make_pair(letters[0], letters[0]);
      case 'K': return std::make_pair('G', 'T');
      case 'M': return std::make_pair('A', 'C');
      case 'R': return std::make_pair('A', 'G');
      case 'S': return std::make_pair('G', 'C');
      case 'W': return std::make_pair('A', 'T');
      case 'Y': return std::make_pair('C', 'T');
      default: return std::nullopt;
    }
  }
  if (is_allele(letters[0]) && is_allele(letters[1])) return std::make_pair(letters[0], letters[1]);
  return std::nullopt;
}

// Returns the first two distinct alleles in the order they appear across the decoded calls,
// stopping as soon as two are found. For calls "GG","GG" the result is ('G','A') via other_of;
// with no decodable call it is ('A','C').
std::pair<char, char> infer_hapmap_alleles(const std::vector<std::string_view>& calls) {
  char seen[2];
  int n = 0;
  auto offer = [&](char c) {
    if (!is_allele(c) || n >= 2) return;
    if (n == 1 && seen[0] == c) return;
    seen[n++] = c;
  };
  for (std::string_view call : calls) {
    auto d = decode_hapmap_call(call);
    if (!d) continue;
    offer(d->first);
    offer(d->second);
    if (n == 2) return {seen[0], seen[1]};
  }
  if (n == 1) return {seen[0], other_of(seen[0])};
  return {'A', 'C'};
}

// Prefers the allele field: pieces split on "/,;|" give the first two distinct allele letters, so
// "A/G" gives ('A','G'). Failing that, the whole field's letters are counted: "T" gives ('T','A'),
// "CT" gives ('C','T') and "CC" gives ('C','A'). Anything else falls back to inferring from the
// calls.
std::pair<char, char> choose_hapmap_alleles(std::string_view allele_field, const std::vector<std::string_view>& calls) {
  std::string_view t = text::trim(allele_field);
  if (t.empty()) return infer_hapmap_alleles(calls);
  char distinct[2];
  int n = 0;
  for_pieces(t, "/,;|", [&](std::string_view piece) {
    char c = first_allele_letter(piece);
    if (!c || n >= 2) return;
    if (n == 1 && distinct[0] == c) return;
    distinct[n++] = c;
  });
  if (n >= 2) return {distinct[0], distinct[1]};
  char letters[3];
  int m = 0;
  for (char c : t) {
    if (is_letter(c)) {
      // m counts every letter but only the first three are stored; three or more letters always
      // lead to inference.
      if (m < 3) letters[m] = upper(c);
      ++m;
    }
  }
  if (m == 1 && is_allele(letters[0])) return {letters[0], other_of(letters[0])};
  if (m == 2 && is_allele(letters[0]) && is_allele(letters[1])) {
    if (letters[0] == letters[1]) return {letters[0], other_of(letters[0])};
    return {letters[0], letters[1]};
  }
  return infer_hapmap_alleles(calls);
}

// The header is the first line that is neither blank nor '#'-led. It must have at least 12 fields,
// and every field from the 12th on is taken as a sample id.
TextGenotypeReader open_hapmap_reader(const std::string& path) {
  TextGenotypeReader r{{}, open_buffered_text_file(path), false, path, 0, {}, {}};
  std::vector<std::string_view> fields;
  while (r.read_line()) {
    std::string_view t = text::trim(r.line);
    if (skip_line(t)) continue;
    split_hapmap_fields(t, fields);
    if (fields.size() <= 11) fail("Malformed HapMap header: expected >=12 columns");
    for (size_t i = 11; i < fields.size(); ++i) r.sample_ids.emplace_back(fields[i]);
    return r;
  }
  fail("No HapMap header found");
}

// Reads on until one usable data row fills out and returns true, or returns false at the end of
// input. The fields used are 1 (alleles), 2 (chromosome), 3 (position) and 11 onward (calls).
bool parse_hapmap_chunk(TextGenotypeReader& r, RowRecord& out) {
  std::vector<std::string_view> fields;
  while (r.read_line()) {
    std::string_view t = text::trim(r.line);
    if (skip_line(t)) continue;
    split_hapmap_fields(t, fields);
    // Rows with fewer than 11 fields are skipped silently rather than failing.
    if (fields.size() < 11) continue;
    std::optional<int32_t> p = text::parse_i32(fields[3]);
    if (!p)
      fail("Invalid HapMap position at " + r.path + ":" + std::to_string(r.line_no) + ": " + std::string(fields[3]));
    std::vector<std::string_view> calls(fields.begin() + 11, fields.end());
    auto [ref, alt] = choose_hapmap_alleles(fields[1], calls);
    const size_t n = r.sample_ids.size();
    // -9 marks a missing value. Samples without a call keep it, and calls beyond the sample count
    // are ignored.
    out.values.assign(n, -9.0f);
    for (size_t j = 0; j < n && j < calls.size(); ++j) {
      auto d = decode_hapmap_call(calls[j]);
      if (!d) continue;
      auto [a, b] = *d;
      // A call with an allele outside the chosen pair is left missing.
      if ((a != ref && a != alt) || (b != ref && b != alt)) continue;
      // The value is the count of alt alleles: with ref 'A' and alt 'G', "AG" gives 1 and "GG"
      // gives 2.
      out.values[j] = static_cast<float>((a == alt) + (b == alt));
    }
    out.site.chrom.assign(fields[2]);
    out.site.pos = *p;
    out.site.ref_allele.assign(1, ref);
    out.site.alt_allele.assign(1, alt);
    // Records how many calls this row had, which can differ from the sample count.
    r.columns = calls.size();
    return true;
  }
  return false;
}

}  // namespace kp::gf
