// Genotype chunks (float32 dosages, sites x samples) to nucleotide
// alignments (samples x sites) with IUPAC codes for heterozygotes.
#include <oneapi/tbb/parallel_for.h>

#include <cmath>

#include "stats/tree/tree.hpp"

namespace kp::tree {

namespace {

// Maps both cases of the four bases to upper case; every other byte, including IUPAC letters and
// gaps, becomes N.
uint8_t valid_base(uint8_t b) {
  switch (b) {
    case 'A': case 'a': return 'A';
    case 'C': case 'c': return 'C';
    case 'G': case 'g': return 'G';
    case 'T': case 't': return 'T';
    default: return 'N';
  }
}

// Builds a 4-bit set with A at bit 0, C at 1, G at 2 and T at 3, then maps it to the two-base
// IUPAC letter. For example, A and G give 0b0101, so R. Any letter other than A, C or G counts as
// T, so callers pass normalised bases.
uint8_t het_code(uint8_t x, uint8_t y) {
  if (x == y) return x;
  const int key = (1 << (x == 'A' ? 0 : x == 'C' ? 1 : x == 'G' ? 2 : 3)) |
                  (1 << (y == 'A' ? 0 : y == 'C' ? 1 : y == 'G' ? 2 : 3));
  switch (key) {
    case 0b0011: return 'M';  // A C
    case 0b0101: return 'R';  // A G
    case 0b1001: return 'W';  // A T
    case 0b0110: return 'S';  // C G
    case 0b1010: return 'Y';  // C T
    default: return 'K';      // G T
  }
}

// Output letters of one site for a homozygous reference call, a homozygous alternate call and a
// heterozygous call.
struct SiteCodes {
  uint8_t ref, alt, het;
};

// Both letters made valid bases by the fill-in rule.
SiteCodes normalise_site_alleles(uint8_t ref_byte, uint8_t alt_byte) {
  uint8_t r = valid_base(ref_byte), a = valid_base(alt_byte);
  // Missing letters are filled so that het_code always gets two bases: N/N becomes A/G, N/A
  // becomes C/A and G/N becomes G/T.
  if (r == 'N' && a == 'N') {
    r = 'A';
    a = 'G';
  } else if (r == 'N') {
    r = a == 'A' ? 'C' : 'A';
  } else if (a == 'N') {
    a = r == 'G' ? 'T' : 'G';
  }
  return {r, a, het_code(r, a)};
}

// A dosage of at most 0.5 is reference, at least 1.5 is alternate, and anything strictly between
// is heterozygous; e.g. 0.9 gives het and 2.7 gives alt. NaN, infinite and negative dosages become
// N.
inline uint8_t dosage_to_iupac(float x, const SiteCodes& s) {
  if (!std::isfinite(x) || x < 0.0f) return 'N';
  if (x <= 0.5f) return s.ref;
  if (x >= 1.5f) return s.alt;
  return s.het;
}

std::string count_text(uint64_t v) { return std::to_string(v); }

}  // namespace

// Only the first non-whitespace character counts, so 'AT' gives A and '<DEL>' gives N; empty or
// all-whitespace text gives N.
uint8_t allele_text_code(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    const uint8_t b = valid_base(c);
    return b;
  }
  return 'N';
}

// geno is sites x samples and is read through its strides; the result is samples x sites, with one
// byte per call.
OwnedArray<uint8_t> build_alignment_u8(const ArrayRef<float, 2>& geno, const std::vector<uint8_t>& ref,
                                       const std::vector<uint8_t>& alt) {
  const uint64_t sites = static_cast<uint64_t>(geno.dim(0));
  const uint64_t samples = static_cast<uint64_t>(geno.dim(1));
  if (ref.size() != sites || alt.size() != sites)
    fail(ErrKind::Value, "ref/alt length mismatch: expected " + count_text(sites) + ", got " +
                             count_text(ref.size()) + "/" + count_text(alt.size()));
  const auto shape = std::vector<int64_t>{static_cast<int64_t>(samples), static_cast<int64_t>(sites)};
  // Empty inputs return a zero-filled array of the right shape before the overflow check, which
  // would otherwise divide by zero sites.
  if (sites == 0 || samples == 0) return OwnedArray<uint8_t>::zeros(shape);
  // Guards the sites*samples product that sizes the buffer below.
  if (samples > UINT64_MAX / sites) fail(ErrKind::Value, "matrix size overflow in conversion");
  std::vector<SiteCodes> codes(sites);
  for (uint64_t s = 0; s < sites; ++s) codes[s] = normalise_site_alleles(ref[s], alt[s]);
  // Sites are coded into a sites x samples buffer, then transposed.
  std::vector<uint8_t> buf(sites * samples);
  // Each task writes only its own buffer row, so sites run in parallel without locks; strides are
  // counted in elements.
  tbb::parallel_for(uint64_t{0}, sites, [&](uint64_t s) {
    const float* row = geno.data + static_cast<int64_t>(s) * geno.strides[0];
    const int64_t st = geno.strides[1];
    uint8_t* out = buf.data() + s * samples;
    const SiteCodes c = codes[s];
    for (uint64_t j = 0; j < samples; ++j) out[j] = dosage_to_iupac(row[static_cast<int64_t>(j) * st], c);
  });
  OwnedArray<uint8_t> result = OwnedArray<uint8_t>::uninit(shape);
  uint8_t* res = result.data();
  // The transpose runs in parallel over samples: one task writes each output row, reading a buffer
  // column with step samples.
  tbb::parallel_for(uint64_t{0}, samples, [&](uint64_t j) {
    uint8_t* out = res + j * sites;
    for (uint64_t s = 0; s < sites; ++s) out[s] = buf[s * samples + j];
  });
  return result;
}

// Byte codes are copied as given; build_alignment_u8 normalises them and rejects lengths that
// differ from the site count.
OwnedArray<uint8_t> alignment_from_codes(const AlignmentCodesArgs& in) {
  std::vector<uint8_t> ref(static_cast<size_t>(in.ref_codes.dim(0))), alt(static_cast<size_t>(in.alt_codes.dim(0)));
  for (size_t i = 0; i < ref.size(); ++i) ref[i] = in.ref_codes(static_cast<int64_t>(i));
  for (size_t i = 0; i < alt.size(); ++i) alt[i] = in.alt_codes(static_cast<int64_t>(i));
  return build_alignment_u8(in.geno, ref, alt);
}

OwnedArray<uint8_t> alignment_from_alleles(const AlignmentAllelesArgs& in) {
  // Equal lengths are checked here; whether they match the site count is left to
  // build_alignment_u8.
  if (in.ref_alleles.size() != in.alt_alleles.size())
    fail(ErrKind::Value, "ref_alleles/alt_alleles length mismatch: " + count_text(in.ref_alleles.size()) + "/" +
                             count_text(in.alt_alleles.size()));
  std::vector<uint8_t> ref, alt;
  ref.reserve(in.ref_alleles.size());
  alt.reserve(in.alt_alleles.size());
  for (const auto& t : in.ref_alleles) ref.push_back(allele_text_code(t));
  for (const auto& t : in.alt_alleles) alt.push_back(allele_text_code(t));
  return build_alignment_u8(in.geno, ref, alt);
}

OwnedArray<uint8_t> alignment_from_siteinfo(const AlignmentSitesArgs& in) {
  const uint64_t rows = static_cast<uint64_t>(in.geno.dim(0));
  // The site count is checked against geno's rows here, before any allele text is read.
  if (in.sites.size() != rows)
    fail(ErrKind::Value, "sites length mismatch: expected " + count_text(rows) + ", got " + count_text(in.sites.size()));
  std::vector<uint8_t> ref, alt;
  ref.reserve(in.sites.size());
  alt.reserve(in.sites.size());
  for (const auto& s : in.sites) {
    ref.push_back(allele_text_code(s.ref_allele));
    alt.push_back(allele_text_code(s.alt_allele));
  }
  return build_alignment_u8(in.geno, ref, alt);
}

}  // namespace kp::tree
