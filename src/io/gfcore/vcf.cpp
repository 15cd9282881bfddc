// VCF records: alternative-allele counts of the first sub-field of every
// sample column, with the line's site.
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <string>

#include "io/gfcore/vcf.hpp"
#include "core/text/text.hpp"
#include "core/values.hpp"

namespace kp::gf {

namespace {

// The code point ending at `end` (exclusive) of valid UTF-8 text and its width.
size_t last_code_point(std::string_view s, size_t end, char32_t& cp) {
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + start);
  size_t w = end - start;
  if (w == 2 && (p[0] & 0xE0) == 0xC0) cp = (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
  else if (w == 3 && (p[0] & 0xF0) == 0xE0)
    cp = (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  else if (w == 4 && (p[0] & 0xF8) == 0xF0)
    cp = (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  else {
    cp = 0xFFFD;  // not a complete sequence: never white space
    return 1;
  }
  return w;
}

// Four sample columns at p (16 bytes) that are each a plain diploid call of
// alleles 0 and 1 followed by a tab: their values (a + b) into out; false,
// writing nothing, when any is not.
inline bool four_plain_calls(const char* p, float* out) {
#if defined(__SSE2__)
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i t = _mm_sub_epi8(b, _mm_set1_epi8('0'));
  const int tabs = _mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_set1_epi8('\t')));
  const int seps = _mm_movemask_epi8(
      _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('/')), _mm_cmpeq_epi8(b, _mm_set1_epi8('|'))));
  const int alleles = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(1)), t));
  if ((tabs & 0x8888) != 0x8888 || (seps & 0x2222) != 0x2222 || (alleles & 0x5555) != 0x5555) return false;
  const __m128i first = _mm_and_si128(t, _mm_set1_epi32(0xFF));
  const __m128i second = _mm_and_si128(_mm_srli_epi32(t, 16), _mm_set1_epi32(0xFF));
  _mm_storeu_ps(out, _mm_cvtepi32_ps(_mm_add_epi32(first, second)));
  return true;
#else
  (void)p;
  (void)out;
  return false;
#endif
}

// The value of the call before the first ':' of a sample column [s, e):
// 0, 1 or 2 for the diploid calls of alleles 0 and 1, else -9.
inline float call_value(const char* s, const char* e) {
  const size_t len = static_cast<size_t>(e - s);
  if (len >= 3 && (len == 3 || s[3] == ':') && (s[1] == '/' || s[1] == '|')) {
    const unsigned a = static_cast<unsigned char>(s[0]) - '0';
    const unsigned b = static_cast<unsigned char>(s[2]) - '0';
    if (a <= 1 && b <= 1) return static_cast<float>(a + b);
  }
  return -9.0f;
}

}  // namespace

std::string_view rtrim_space(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    unsigned char c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        --end;
        continue;
      }
      break;
    }
    char32_t cp;
    size_t w = last_code_point(s, end, cp);
    if (!text::is_unicode_space(cp)) break;
    end -= w;
  }
  return s.substr(0, end);
}

void split_tabs(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  size_t pos = 0;
  for (;;) {
    size_t tab = line.find('\t', pos);
    fields.push_back(line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos));
    if (tab == std::string_view::npos) break;
    pos = tab + 1;
  }
}

bool TextGenotypeReader::read_line() {
  if (finished) return false;
  if (!next_numbered_text_line(lines, path, line, spill, line_no)) {
    finished = true;
    return false;
  }
  return true;
}

TextGenotypeReader open_vcf_reader(const std::string& path) {
  TextGenotypeReader r{{}, open_buffered_text_file(path), false, path, 0, {}, {}};
  while (r.read_line()) {
    std::string_view line = r.line;
    if (line.size() < 6 || line.compare(0, 6, "#CHROM") != 0) continue;
    line = rtrim_space(line);
    std::vector<std::string_view> fields;
    split_tabs(line, fields);
    if (fields.size() <= 9) fail("#CHROM header too short");
    for (size_t i = 9; i < fields.size(); ++i) r.sample_ids.emplace_back(fields[i]);
    r.finished = false;
    return r;
  }
  fail("No #CHROM header found in VCF");
}

void check_record_columns(const TextGenotypeReader& r) {
  if (r.columns == r.sample_ids.size()) return;
  fail(r.path + ":" + std::to_string(r.line_no) + ": line has " + std::to_string(r.columns) +
       " sample columns, the header has " + std::to_string(r.sample_ids.size()));
}

bool parse_vcf_chunk(TextGenotypeReader& r, RowRecord& out) {
  while (r.read_line()) {
    std::string_view line = r.line;
    if (line.empty() || line[0] == '#') continue;
    if (text::trim(line).empty()) continue;
    line = rtrim_space(line);

    // The first nine fields; a tenth exists when nine tabs do.
    std::string_view f[9];
    size_t pos = 0;
    bool enough = true;
    for (int i = 0; i < 9; ++i) {
      size_t tab = line.find('\t', pos);
      if (tab == std::string_view::npos) {
        enough = false;
        break;
      }
      f[i] = line.substr(pos, tab - pos);
      pos = tab + 1;
    }
    if (!enough) continue;
    bool has_gt = false;
    for (size_t k = 0; k <= f[8].size();) {
      size_t colon = f[8].find(':', k);
      std::string_view key = f[8].substr(k, colon == std::string_view::npos ? std::string_view::npos : colon - k);
      if (key == "GT") {
        has_gt = true;
        break;
      }
      if (colon == std::string_view::npos) break;
      k = colon + 1;
    }
    if (!has_gt) continue;

    std::optional<int32_t> p = text::parse_i32(f[1]);
    if (!p) fail("Invalid VCF position at " + r.path + ":" + std::to_string(r.line_no) + ": " + std::string(f[1]));
    out.site.chrom.assign(f[0]);
    out.site.pos = *p;
    out.site.ref_allele.assign(f[3]);
    out.site.alt_allele.assign(f[4]);

    // Sample columns: runs of plain diploid calls ("a/b" or "a|b" of alleles
    // 0 and 1, then a tab) four at a time, any other column on its own.
    const char* c = line.data() + pos;
    const char* end = line.data() + line.size();
    std::vector<float>& v = out.values;
    if (v.size() < r.sample_ids.size() + 1) v.resize(r.sample_ids.size() + 1);
    size_t k = 0;
    for (;;) {
      while (end - c >= 16 && k + 4 <= v.size() && four_plain_calls(c, v.data() + k)) {
        c += 16;
        k += 4;
      }
      const char* tab = static_cast<const char*>(std::memchr(c, '\t', static_cast<size_t>(end - c)));
      if (k == v.size()) v.resize(2 * k);
      v[k++] = call_value(c, tab ? tab : end);
      if (!tab) break;
      c = tab + 1;
    }
    v.resize(k);
    r.columns = k;
    return true;
  }
  return false;
}

}  // namespace kp::gf
