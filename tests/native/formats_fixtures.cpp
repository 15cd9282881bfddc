// Test-only entries over the genotype formats: VCF and HapMap records, NPY
// headers, text-matrix splitting and caching, site sidecars, the matrix input
// resolver and its row reader. Registered in the test module's table.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "io/gfcore/npy.hpp"
#include "io/gfcore/resolver.hpp"
#include "io/gfcore/vcf.hpp"
#include "py/bind.hpp"

namespace kp::py::fmtfix {

using Site4 = std::tuple<std::string, int32_t, std::string, std::string>;
using Record = std::tuple<std::vector<float>, Site4>;

// Flattens a site into the (chrom, pos, ref, alt) tuple that every entry of this file returns.
Site4 site4(const SiteRecord& s) { return {s.chrom, s.pos, s.ref_allele, s.alt_allele}; }

// Parses records until the parser returns false; `rec` is reused, so each record's values are
// copied at emplace time, and the sample IDs are read from the reader after the loop.
std::tuple<std::vector<std::string>, std::vector<Record>> all_records(gf::TextGenotypeReader r, bool vcf) {
  std::vector<Record> out;
  gf::RowRecord rec;
  while (vcf ? gf::parse_vcf_chunk(r, rec) : gf::parse_hapmap_chunk(r, rec)) out.emplace_back(rec.values, site4(rec.site));
  return {r.sample_ids, out};
}

// Opens the file as VCF and returns (sample_ids, records).
const auto kVcf = function(sig("fmt_vcf_records", arg<std::string>("path")),
                           [](std::string p) { return all_records(gf::open_vcf_reader(p), true); });
KP_EXPORT_FUNCTION(fmt_vcf_records, kVcf);

// Same as the VCF entry, but the file is opened and parsed as HapMap.
const auto kHmp = function(sig("fmt_hmp_records", arg<std::string>("path")),
                           [](std::string p) { return all_records(gf::open_hapmap_reader(p), false); });
KP_EXPORT_FUNCTION(fmt_hmp_records, kHmp);

// A call that decodes yields its two alleles as a two-character string; one that does not yields
// None.
const auto kHmpCall = function(sig("fmt_hmp_call", arg<std::string>("call")), [](std::string c) {
  auto d = gf::decode_hapmap_call(c);
  return d ? std::optional<std::string>(std::string{d->first, d->second}) : std::nullopt;
});
KP_EXPORT_FUNCTION(fmt_hmp_call, kHmpCall);

const auto kHmpAlleles = function(sig("fmt_hmp_alleles", arg<std::string>("field"), arg<std::vector<std::string>>("calls")),
                                  [](std::string f, std::vector<std::string> calls) {
                                    // The views point into `calls`, which outlives the allele
                                    // choice.
                                    std::vector<std::string_view> v(calls.begin(), calls.end());
                                    auto [a, b] = gf::choose_hapmap_alleles(f, v);
                                    return std::string{a, b};
                                  });
KP_EXPORT_FUNCTION(fmt_hmp_alleles, kHmpAlleles);

const auto kNpyHeader = function(sig("fmt_npy_header", arg<Bytes>("data")), [](Bytes b) {
  // The header is read from the given bytes; the result is (rows, cols, data_offset).
  gf::NpyHeader h = gf::read_npy_f32_header({b.data.data(), b.data.size()});
  return std::make_tuple(h.rows, h.cols, h.data_offset);
});
KP_EXPORT_FUNCTION(fmt_npy_header, kNpyHeader);

const auto kNpyWrite = function(sig("fmt_npy_header_bytes", arg<uint64_t>("rows"), arg<uint64_t>("cols")),
                                [](uint64_t r, uint64_t c) {
                                  // The header text is returned as raw bytes so tests can feed it
                                  // back to fmt_npy_header.
                                  std::string s = gf::npy_f32_header_bytes(r, c);
                                  return Bytes{std::vector<uint8_t>(s.begin(), s.end())};
                                });
KP_EXPORT_FUNCTION(fmt_npy_header_bytes, kNpyWrite);

const auto kSplit = function(sig("fmt_split_matrix_line", arg<std::string>("line"), opt<std::string>("delimiter")),
                             [](std::string line, std::optional<std::string> d) {
                               std::vector<std::string_view> t;
                               // Tokens are views into `line` and are copied into strings before
                               // `line` is destroyed.
                               gf::split_matrix_line(line, gf::parse_matrix_delimiter(d), t);
                               return std::vector<std::string>(t.begin(), t.end());
                             });
KP_EXPORT_FUNCTION(fmt_split_matrix_line, kSplit);

const auto kBsite = function(sig("fmt_read_bsite", arg<std::string>("path")), [](std::string p) {
  std::vector<Site4> out;
  for (const auto& s : gf::read_bsite(p)) out.push_back(site4(s));
  return out;
});
KP_EXPORT_FUNCTION(fmt_read_bsite, kBsite);

const auto kBin = function(sig("fmt_check_bin", arg<Bytes>("data")), [](Bytes b) {
  // The header is checked over the given bytes; the result is (rows, samples, data_offset).
  gf::BinHeader h = gf::check_bin_file({b.data.data(), b.data.size()});
  return std::make_tuple(h.rows, h.samples, h.data_offset);
});
KP_EXPORT_FUNCTION(fmt_check_bin, kBin);

const auto kToNpy = function(sig("fmt_txt_to_npy", arg<std::string>("txt"), arg<std::string>("npy"),
                                 opt<std::string>("delimiter"), arg<uint64_t>("n_cols")),
                             [](std::string t, std::string n, std::optional<std::string> d, uint64_t c) {
                               // Converts the text matrix at `t` to an NPY cache at `n` and
                               // returns the two values the conversion reports.
                               auto [r, k] = gf::txt_matrix_to_npy_cache(t, n, gf::parse_matrix_delimiter(d), c);
                               return std::make_tuple(r, k);
                             });
KP_EXPORT_FUNCTION(fmt_txt_to_npy, kToNpy);

// (prefix, data_path, sample_ids, sites, n_rows, n_samples, data_offset, row_bytes, is_bin, rows)
// with `rows` the values of every row (None where it cannot be read, one past the end included).
const auto kResolve = function(sig("fmt_resolve", arg<std::string>("path"), opt<std::string>("delimiter")),
                               [](std::string p, std::optional<std::string> d) {
                                 gf::GenotypeInput in = gf::resolve_genotype_input(p, d);
                                 std::vector<Site4> sites;
                                 for (const auto& s : in.sites) sites.push_back(site4(s));
                                 std::vector<std::optional<std::vector<float>>> rows;
                                 gf::RowRecord rec;
                                 // The loop runs to r == n_rows, one row past the end, so tests
                                 // see how the reader answers there; each failed read gives None
                                 // and `rec` is reused across rows.
                                 for (uint64_t r = 0; r <= in.n_rows; ++r) {
                                   if (gf::parse_txt_matrix_chunk(in, r, rec)) rows.emplace_back(rec.values);
                                   else rows.emplace_back(std::nullopt);
                                 }
                                 // Tuple order follows the comment above the entry; `rows` holds
                                 // n_rows + 1 entries.
                                 return std::make_tuple(in.prefix, in.data_path, in.sample_ids, sites, in.n_rows,
                                                        in.n_samples, in.data_offset, in.row_bytes, in.is_bin, rows);
                               });
KP_EXPORT_FUNCTION(fmt_resolve, kResolve);

}  // namespace kp::py::fmtfix
