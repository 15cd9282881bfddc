// Test-only entries over the genotype-file layer: .bim/.fam records, line
// readers, the PLINK fileset reader, selection, the row filter, code counters
// and packed-row decode kernels. Registered in the test module's table.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <cerrno>

#include <fcntl.h>

#include "io/gfcore/gfcore.hpp"
#include "io/gfcore/gzip_input.hpp"
#include "core/text/text.hpp"
#include "io/gfreader/gfreader.hpp"
#include "py/io/gfreader/selection_py.hpp"
#include "py/io/siteinfo_py.hpp"
#include "math/bedmath.hpp"
#include "py/bind.hpp"

namespace kp::py::iofix {

using Site4 = std::tuple<std::string, int32_t, std::string, std::string>;
using RangeArg = gf::ChromRange;
using SiteArg = gf::ChromPos;

// View over the bytes of `b` with no copy; it is valid only while `b` lives.
std::span<const uint8_t> bytes_of(const Bytes& b) { return {b.data.data(), b.data.size()}; }

// Wraps a float vector as an owned array for return to Python.
OwnedArray<float> f32_array(const std::vector<float>& v) { return OwnedArray<float>::from_vector(v); }

// ------------------------------------------------------------ records and text files

const auto kReadBim = function(sig("io_read_bim", arg<std::string>("path")), [](std::string path) {
  // One (chrom, pos, ref, alt) tuple for each site, in the order read_bim_sites returns them.
  std::vector<Site4> out;
  for (auto& s : gf::read_bim_sites(path)) out.emplace_back(s.chrom, s.pos, s.ref_allele, s.alt_allele);
  return out;
});
KP_EXPORT_FUNCTION(io_read_bim, kReadBim);

// Takes a fileset prefix, not a .fam path, and returns the sample IDs.
const auto kReadFam = function(sig("io_read_fam", arg<std::string>("prefix")),
                               [](std::string prefix) { return gf::read_fam_sample_ids(prefix); });
KP_EXPORT_FUNCTION(io_read_fam, kReadFam);

const auto kWriteFam = function(sig("io_write_fam", arg<std::string>("path"), arg<std::vector<std::string>>("ids"),
                                    opt<std::vector<double>>("phenotype")),
                                [](std::string path, std::vector<std::string> ids, std::optional<std::vector<double>> ph) {
                                  // A phenotype list must match the IDs one to one. With no list,
                                  // `view` stays empty and write_fam_file is called without
                                  // phenotypes.
                                  if (ph && ph->size() != ids.size()) fail("phenotype length differs");
                                  std::optional<std::span<const double>> view;
                                  if (ph) view = std::span<const double>(*ph);
                                  gf::write_fam_file(path, ids, view);
                                });
KP_EXPORT_FUNCTION(io_write_fam, kWriteFam);

// Counts samples from the prefix's .fam without returning their IDs.
const auto kCountFam = function(sig("io_count_fam", arg<std::string>("prefix")),
                                [](std::string prefix) { return gf::count_fam_samples(prefix); });
KP_EXPORT_FUNCTION(io_count_fam, kCountFam);

const auto kReadLines = function(sig("io_read_lines", arg<std::string>("path"), arg<bool>("utf8", false)),
                                 [](std::string path, bool utf8) {
                                   // Reads until the reader reports no more lines. `utf8` selects
                                   // next_text_line instead of next_line, and each line is
                                   // returned as raw bytes.
                                   gf::LineReader r = gf::open_buffered_text_file(path);
                                   std::vector<Bytes> out;
                                   std::string line;
                                   while (utf8 ? r.next_text_line(line) : r.next_line(line))
                                     out.push_back(Bytes{std::vector<uint8_t>(line.begin(), line.end())});
                                   return out;
                                 });
KP_EXPORT_FUNCTION(io_read_lines, kReadLines);

// Reads a gzip file to its end: (bytes read, the reader is on zlib's engine
// at the end, ISA-L was the engine chosen at the start).
const auto kGzipEngine = function(sig("io_gzip_engine", arg<std::string>("path")), [](std::string path) {
  // Asked before the file is opened, so the third value reports the engine choice at the start,
  // whatever the reader does later.
  const bool isal = gf::gzip_input_uses_isal();
  // Opened read-only and close-on-exec; on failure the entry fails with the OS text for errno.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(text::os_error_text(errno));
  gf::GzipInput in(fd);
  uint64_t n = 0;
  // Pulls chunks until next returns an empty span, summing their sizes; the total is the
  // decompressed length.
  for (std::span<const char> s = in.next(); !s.empty(); s = in.next()) n += s.size();
  // on_zlib is read only after the stream has been read to its end.
  return std::make_tuple(n, in.on_zlib(), isal);
});
KP_EXPORT_FUNCTION(io_gzip_engine, kGzipEngine);

// ------------------------------------------------------------ fileset reader

gf::BedSource open_mode(const std::string& prefix, const std::string& mode, std::optional<uint64_t> window_mb) {
  // "source" opens with a window when `window_mb` is given and plain otherwise; "ld" passes the
  // optional window through. Any other mode fails.
  if (mode == "source") return window_mb ? gf::open_bed_source_windowed(prefix, *window_mb) : gf::open_bed_source(prefix);
  if (mode == "ld") return gf::open_bed_for_ld(prefix, window_mb);
  fail("unknown open mode");
}

// Opens a fileset and reads every row in sequence: the decoded rows, their
// sites, the window start seen at each row, and the source's shape.
const auto kBedReadAll = function(
    sig("io_bed_read_all", arg<std::string>("prefix"), arg<std::string>("mode", "source"), opt<uint64_t>("window_mb"),
        opt<std::vector<uint64_t>>("indices")),
    [](std::string prefix, std::string mode, std::optional<uint64_t> window_mb,
       std::optional<std::vector<uint64_t>> indices) {
      // The loop reads one row per pass until the cursor reaches n_snps.
      gf::BedSource s = open_mode(prefix, mode, window_mb);
      std::vector<std::optional<OwnedArray<float>>> rows;
      std::vector<std::optional<SiteRecord>> sites;
      std::vector<uint64_t> window_starts;
      for (;;) {
        uint64_t before = s.cursor;
        // Once the cursor is at the end, one more read must return nothing; a row past the end
        // fails the check.
        if (before >= s.n_snps) {
          auto none = indices ? gf::next_bed_row_subset_f32(s, *indices) : gf::next_bed_row_f32(s);
          KP_CHECK(!none, "a row past the end");
          break;
        }
        // With `indices`, each row is decoded for those samples only.
        auto r = indices ? gf::next_bed_row_subset_f32(s, *indices) : gf::next_bed_row_f32(s);
        // The window start is recorded after each read, one entry per read, so tests can follow
        // how the window moves.
        window_starts.push_back(s.window_start);
        if (r) {
          rows.emplace_back(f32_array(r->values));
          sites.emplace_back(r->site);
        } else {
          // A read that yields no row is stored as a null row and a null site, which keeps `rows`,
          // `sites` and `window_starts` the same length.
          rows.emplace_back(std::nullopt);
          sites.emplace_back(std::nullopt);
        }
      }
      // Along with the per-read lists, returns the source's sample and SNP counts, window size in
      // SNPs and whether it is windowed.
      return std::make_tuple(std::move(rows), std::move(sites), std::move(window_starts), s.n_samples, s.n_snps,
                             s.window_snps, s.windowed);
    })
    .hold_gil();
KP_EXPORT_FUNCTION(io_bed_read_all, kBedReadAll);

const auto kBedCounts = function(
    sig("io_bed_counts", arg<std::string>("prefix"), arg<std::string>("mode", "ld"), opt<uint64_t>("window_mb")),
    [](std::string prefix, std::string mode, std::optional<uint64_t> window_mb) {
      // Defaults to the "ld" open mode, unlike io_bed_read_all.
      gf::BedSource s = open_mode(prefix, mode, window_mb);
      std::vector<std::tuple<uint64_t, double, uint64_t>> out;
      std::vector<uint64_t> window_starts;
      // Reads until next_bed_row_counts returns nothing; each entry is (row index, dosage sum,
      // called count), with the window start after that read.
      while (auto c = gf::next_bed_row_counts(s)) {
        out.emplace_back(c->row, c->dosage_sum, c->called);
        window_starts.push_back(s.window_start);
      }
      return std::make_tuple(out, s.n_samples, s.n_snps, window_starts, s.window_snps);
    });
KP_EXPORT_FUNCTION(io_bed_counts, kBedCounts);

const auto kBedRowAt = function(
    sig("io_bed_row_at", arg<std::string>("prefix"), arg<uint64_t>("row"), opt<std::vector<uint64_t>>("indices"),
        opt<uint64_t>("window_mb")),
    [](std::string prefix, uint64_t row, std::optional<std::vector<uint64_t>> indices,
       std::optional<uint64_t> window_mb) {
      // Always opened in "source" mode, optionally windowed.
      gf::BedSource s = open_mode(prefix, "source", window_mb);
      auto r = indices ? gf::bed_row_subset_f32_at(s, row, *indices) : gf::bed_row_f32_at(s, row);
      // A freshly opened source has its cursor at 0, and an at-row read must leave it there.
      KP_CHECK(s.cursor == 0, "random access moved the cursor");
      // When no row comes back, the result is None rather than an empty array.
      if (!r) return std::optional<std::tuple<OwnedArray<float>, SiteRecord>>();
      return std::optional<std::tuple<OwnedArray<float>, SiteRecord>>(std::make_tuple(f32_array(r->values), r->site));
    })
    .hold_gil();
KP_EXPORT_FUNCTION(io_bed_row_at, kBedRowAt);

// Every bed_rows_f32_block call until the source ends.
const auto kBedBlock = function(
    sig("io_bed_block", arg<std::string>("prefix"), arg<int64_t>("method"), arg<float>("maf_threshold"),
        arg<float>("max_missing_rate"), arg<double>("min_variance", 1e-12), opt<uint64_t>("window_mb"),
        arg<uint64_t>("out_len", 0)),
    [](std::string prefix, int64_t method, float maf, float miss, double min_var, std::optional<uint64_t> window_mb,
       uint64_t out_len) {
      // Each call of bed_rows_f32_block may skip rows; the loop records every call's outcome until
      // one reports the end.
      gf::BedSource s = gf::open_bed_for_ld(prefix, window_mb);
      std::vector<std::tuple<std::optional<OwnedArray<float>>, double, uint64_t, bool>> out;
      // `out_len` of 0 sizes the buffer to n_samples; a larger value gives the kernel a longer
      // buffer than one row.
      std::vector<float> buf(out_len ? out_len : s.n_samples);
      for (;;) {
        gf::BedBlockRow r = gf::bed_rows_f32_block(s, buf, static_cast<int>(method), maf, miss, min_var);
        std::optional<OwnedArray<float>> vals;
        // Only when a row was produced, the first n_samples floats of the buffer are copied out.
        if (r.got) vals = f32_array(std::vector<float>(buf.begin(), buf.begin() + s.n_samples));
        out.emplace_back(std::move(vals), r.variance, r.advanced, r.at_end);
        // The last recorded entry is always the one whose at_end is true.
        if (r.at_end) break;
      }
      return out;
    });
KP_EXPORT_FUNCTION(io_bed_block, kBedBlock);

const auto kBedStandardizeAt = function(
    sig("io_bed_standardize_at", arg<std::string>("prefix"), arg<uint64_t>("row"), arg<int64_t>("method"),
        arg<float>("maf_threshold"), arg<float>("max_missing_rate"), arg<double>("min_variance", 1e-12),
        opt<uint64_t>("n"), opt<uint64_t>("window_mb")),
    [](std::string prefix, uint64_t row, int64_t method, float maf, float miss, double min_var,
       std::optional<uint64_t> n, std::optional<uint64_t> window_mb) {
      gf::BedSource s = gf::open_bed_for_ld(prefix, window_mb);
      // Every entry starts at -100 so the test can see which ones the standardizer wrote.
      std::vector<float> buf(s.n_samples, -100.0f);
      bool keep = false;
      // `keep` starts false and `var` starts at -1, so the result shows whether the call set them.
      double var = -1.0;
      // `n` defaults to the source's sample count.
      gf::BedRowStats st = gf::standardize_bed_row_at(s, row, buf, static_cast<int>(method), maf, miss, min_var,
                                                      n.value_or(s.n_samples), keep, var);
      return std::make_tuple(keep, var, st.called, st.dosage_sum, f32_array(buf));
    });
KP_EXPORT_FUNCTION(io_bed_standardize_at, kBedStandardizeAt);

const auto kDecodeBedRow = function(sig("io_decode_bed_row", arg<Bytes>("row"), arg<uint64_t>("n")),
                                    [](Bytes row, uint64_t n) {
                                      std::vector<float> out(n);
                                      // Decodes `n` samples from one raw .bed row and returns the
                                      // values with the called count and dosage sum.
                                      gf::BedRowStats st = gf::decode_bed_row_with_stats(n, bytes_of(row), out);
                                      return std::make_tuple(f32_array(out), st.called, st.dosage_sum);
                                    });
KP_EXPORT_FUNCTION(io_decode_bed_row, kDecodeBedRow);

// ------------------------------------------------------------ row filter and selection

const auto kQcFilter = function(
    sig("io_qc_filter", arg<ArrayMut<float, 1>>("row"), arg<std::string>("ref"), arg<std::string>("alt"),
        arg<bool>("fill_missing"), arg<bool>("het_filter"), arg<float>("maf_threshold"),
        arg<float>("max_missing_rate"), arg<float>("het_threshold")),
    [](ArrayMut<float, 1> row, std::string ref, std::string alt, bool fill, bool het_filter, float maf, float miss,
       float het) {
      // The filter may rewrite `row` in place, since it is a mutable view of the caller's array.
      bool keep = gf::qc_filter_decoded_row(row.span(), ref, alt, fill, het_filter, maf, miss, het);
      // `ref` and `alt` are returned as they stand after the call, with the keep flag.
      return std::make_tuple(keep, ref, alt);
    });
KP_EXPORT_FUNCTION(io_qc_filter, kQcFilter);

const auto kSelectSamples = function(
    sig("io_select_samples", arg<std::vector<std::string>>("source_ids"), opt<std::vector<std::string>>("sample_ids"),
        opt<std::vector<uint64_t>>("sample_indices")),
    [](std::vector<std::string> source, std::optional<std::vector<std::string>> ids,
       std::optional<std::vector<uint64_t>> idx) {
      // Sample selection by IDs or by indices over `source` ids; returns the chosen indices and
      // their ids.
      SampleSelection s = gf::select_samples(source, ids, idx);
      return std::make_tuple(s.indices, s.ids);
    });
KP_EXPORT_FUNCTION(io_select_samples, kSelectSamples);

// select_sites, then the chromosome / position filter, combined as the
// readers by row index do.
const auto kSelectSites = function(
    sig("io_select_sites", arg<std::vector<SiteRecord>>("sites"), opt<gf::SnpRange>("snp_range"),
        opt<std::vector<uint64_t>>("snp_indices"), opt<RangeArg>("bim_range"), opt<std::vector<SiteArg>>("snp_sites"),
        opt<std::vector<std::string>>("chr_keys"), opt<int32_t>("bp_min"), opt<int32_t>("bp_max"),
        opt<std::vector<RangeArg>>("ranges")),
    [](std::vector<SiteRecord> sites, std::optional<gf::SnpRange> range,
       std::optional<std::vector<uint64_t>> snp_indices, std::optional<RangeArg> bim_range,
       std::optional<std::vector<SiteArg>> snp_sites, std::optional<std::vector<std::string>> chr_keys,
       std::optional<int32_t> bp_min, std::optional<int32_t> bp_max, std::optional<std::vector<RangeArg>> ranges) {
      // `snp_sites` and `bim_range` go only to select_sites. The range filter below gets nullopt
      // for both, so neither is applied twice.
      gf::SiteSelection sel =
          gf::select_sites(sites, range, snp_indices, bim_range, snp_sites);
      gf::SiteFilter f =
          gf::select_site_ranges(std::nullopt, std::nullopt, chr_keys, bp_min, bp_max, ranges);
      // The row-index selection and the chromosome / position filter are merged over the same
      // `sites`.
      return gf::combine_site_selection(sites, std::move(sel), f);
    });
KP_EXPORT_FUNCTION(io_select_sites, kSelectSites);

// The filter alone: which sites match, whether it is empty, whether a
// `ranges` list was passed.
const auto kSiteFilter = function(
    sig("io_site_filter", arg<std::vector<SiteRecord>>("sites"), opt<std::vector<SiteArg>>("snp_sites"),
        opt<RangeArg>("bim_range"), opt<std::vector<std::string>>("chr_keys"), opt<int32_t>("bp_min"),
        opt<int32_t>("bp_max"), opt<std::vector<RangeArg>>("ranges")),
    [](std::vector<SiteRecord> sites, std::optional<std::vector<SiteArg>> snp_sites, std::optional<RangeArg> bim_range,
       std::optional<std::vector<std::string>> chr_keys, std::optional<int32_t> bp_min, std::optional<int32_t> bp_max,
       std::optional<std::vector<RangeArg>> ranges) {
      // Here all six filter inputs go to select_site_ranges, including `snp_sites` and
      // `bim_range`.
      gf::SiteFilter f = gf::select_site_ranges(snp_sites, bim_range, chr_keys, bp_min,
                                                bp_max, ranges);
      std::vector<bool> match;
      // One match flag per site, in input order.
      for (const auto& s : sites) match.push_back(gf::site_filter_matches(f, s));
      // Returns the flags, whether the filter is empty, and whether a `ranges` list was given.
      return std::make_tuple(match, f.empty(), f.ranges_given);
    });
KP_EXPORT_FUNCTION(io_site_filter, kSiteFilter);

const auto kNames = function(sig("io_names", arg<std::string>("kind"), arg<std::string>("text")),
                             [](std::string kind, std::string text) {
                               // "chrom" normalizes a chromosome key, "prefix" derives a PLINK
                               // prefix from a path, "cut" strips a PLINK suffix; any other kind
                               // fails.
                               if (kind == "chrom") return gf::normalize_chrom_key(text);
                               if (kind == "prefix") return gf::plink_prefix_from_path(text);
                               if (kind == "cut") return gf::cut_plink_suffix(text);
                               fail("unknown kind");
                             });
KP_EXPORT_FUNCTION(io_names, kNames);

// ------------------------------------------------------------ kernels

const auto kCountCodes = function(sig("io_count_codes", arg<Bytes>("row"), arg<uint64_t>("n_samples"),
                                      arg<std::string>("form", "auto")),
                                  [](Bytes row, uint64_t n, std::string form) {
                                    gf::BedCodeCounts c;
                                    const uint8_t* p = row.data.data();
                                    size_t len = row.data.size();
                                    // "auto" is the only form that gets `n_samples`; the explicit
                                    // kernels below see only the byte pointer and length.
                                    if (form == "auto") {
                                      c = gf::count_bed_row_codes(bytes_of(row), n);
                                    } else if (form == "portable") {
                                      c = gf::count_bed_row_codes_portable(p, len);
                                    } else if (form == "avx2" || form == "unrolled") {
                                      // Both AVX2 forms need AVX2 on the running CPU and fail
                                      // otherwise, rather than fall back.
                                      if (!bedmath::cpu_has_avx2()) fail("no AVX2");
                                      c = form == "avx2" ? gf::count_bed_row_codes_avx2(p, len)
                                                         : gf::count_bed_row_codes_avx2_unrolled(p, len);
                                    } else if (form == "avx512") {
                                      // The AVX-512 form needs the AVX-512 population count
                                      // instructions.
                                      if (!gf::cpu_has_avx512_popcount()) fail("no AVX-512 population count");
                                      c = gf::count_bed_row_codes_avx512(p, len);
                                    } else {
                                      fail("unknown form");
                                    }
                                    // Returns (missing, heterozygous, homozygous-alt) counts.
                                    return std::make_tuple(c.n_missing, c.n_het, c.n_hom_alt);
                                  });
KP_EXPORT_FUNCTION(io_count_codes, kCountCodes);

// Lets tests skip the AVX2 forms on CPUs without AVX2.
const auto kHasAvx2 = function(sig("io_has_avx2"), []() { return bedmath::cpu_has_avx2(); });
const auto kHasAvx512Popcount =
    function(sig("io_has_avx512_popcount"), []() { return gf::cpu_has_avx512_popcount(); });
KP_EXPORT_FUNCTION(io_has_avx512_popcount, kHasAvx512Popcount);
KP_EXPORT_FUNCTION(io_has_avx2, kHasAvx2);

const auto kDecodeSwitches = function(sig("io_decode_switches"), []() {
  // The two decode switches are (whole-row SIMD, subset SIMD).
  return std::make_tuple(bedmath::bed_decode_simd_enabled(), bedmath::bed_subset_simd_enabled());
});
KP_EXPORT_FUNCTION(io_decode_switches, kDecodeSwitches);

// Whole-row decode: "auto" (switch and size choice), "portable", "avx2".
const auto kDecodeRow = function(
    sig("io_decode_row", arg<Bytes>("row"), arg<uint64_t>("n"), arg<ArrayRef<float, 1>>("table"),
        arg<std::string>("form", "auto")),
    [](Bytes row, uint64_t n, ArrayRef<float, 1> table, std::string form) {
      // The four table values are the float for each 2-bit code, indexed by the code.
      auto tv = table.to_vector();
      if (tv.size() != 4) fail("table must hold 4 values");
      bedmath::CodeValueTableF32 t = {tv[0], tv[1], tv[2], tv[3]};
      std::vector<float> out(n);
      const auto& codes = bedmath::packed_byte_code_table();
      if (form == "auto") {
        // "auto" leaves the length checks and the kernel choice to decode_packed_row_lut_f32.
        bedmath::decode_packed_row_lut_f32(bytes_of(row), n, codes, t, out);
      } else {
        // The row must hold ceil(n / 4) bytes; for n = 10 that is 3 bytes.
        if (row.data.size() < n / 4 + (n % 4 ? 1 : 0)) fail("row too short");
        // Whole bytes only: 4 * full samples go to the kernel, and the tail is done by hand.
        uint64_t full = n / 4;
        if (form == "avx2") {
          if (!bedmath::cpu_has_avx2()) fail("no AVX2");
          // The AVX2 form needs AVX2; any form other than "avx2" uses the portable kernel.
          bedmath::decode_packed_row_lut_f32_avx2(row.data.data(), full, codes, t.data(), out.data());
        } else {
          bedmath::decode_packed_row_lut_f32_portable(row.data.data(), full, codes, t.data(), out.data());
        }
        // Tail samples come from byte `full`, sample k at bit shift 2 * (k % 4). For n = 10, full
        // = 2 and samples 8 and 9 read byte 2 at shifts 0 and 2.
        for (uint64_t k = 4 * full; k < n; ++k) out[k] = t[(row.data[full] >> (2 * (k % 4))) & 3];
      }
      return f32_array(out);
    });
KP_EXPORT_FUNCTION(io_decode_row, kDecodeRow);

const auto kDecodeRowF64 = function(
    sig("io_decode_row_f64", arg<Bytes>("row"), arg<uint64_t>("n"), arg<ArrayRef<double, 1>>("table")),
    [](Bytes row, uint64_t n, ArrayRef<double, 1> table) {
      auto tv = table.to_vector();
      // Same four-value table as the float32 decode, here in float64.
      if (tv.size() != 4) fail("table must hold 4 values");
      auto out = OwnedArray<double>::uninit({static_cast<int64_t>(n)});
      // Decodes all `n` samples into a new uninitialised float64 array, which the decoder fills.
      bedmath::decode_packed_row_lut_f64(bytes_of(row), n, bedmath::packed_byte_code_table(),
                                         {tv[0], tv[1], tv[2], tv[3]}, out.span());
      return out;
    });
KP_EXPORT_FUNCTION(io_decode_row_f64, kDecodeRowF64);

const auto kDecodeSubset = function(
    sig("io_decode_subset", arg<Bytes>("row"), arg<std::vector<uint64_t>>("samples"), arg<ArrayRef<float, 1>>("table"),
        arg<std::string>("form", "portable")),
    [](Bytes row, std::vector<uint64_t> samples, ArrayRef<float, 1> table, std::string form) {
      auto tv = table.to_vector();
      if (tv.size() != 4) fail("table must hold 4 values");
      // The selection range is 4 * row bytes, every sample slot the row can hold, including
      // padding slots in the last byte.
      SampleSelection sub = make_sample_selection(samples, 4 * row.data.size());
      std::vector<float> out(samples.size());
      // "avx2" runs decode_packed_subset_lut_f32 after the CPU check; any other form uses the
      // portable subset kernel.
      if (form == "avx2") {
        if (!bedmath::cpu_has_avx2()) fail("no AVX2");
        bedmath::decode_packed_subset_lut_f32(bytes_of(row), sub, {tv[0], tv[1], tv[2], tv[3]}, out);
      } else {
        bedmath::decode_packed_subset_lut_f32_portable(bytes_of(row), sub, {tv[0], tv[1], tv[2], tv[3]}, out);
      }
      return f32_array(out);
    });
KP_EXPORT_FUNCTION(io_decode_subset, kDecodeSubset);

const auto kDecodeGrmRow = function(
    sig("io_decode_grm_row", arg<Bytes>("row"), arg<uint64_t>("n"), arg<bool>("flip"), arg<float>("fallback_mean"),
        arg<float>("eps"), arg<int64_t>("method"), arg<std::vector<uint64_t>>("selected")),
    [](Bytes row, uint64_t n, bool flip, float fallback, float eps, int64_t method, std::vector<uint64_t> selected) {
      // The scratch buffer holds the whole row of `n` values; `out` holds only the `selected`
      // samples.
      std::vector<float> scratch(n), out(selected.size());
      bedmath::GrmRowTerms t =
          bedmath::decode_grm_row_centered(bytes_of(row), n, flip, fallback, eps, static_cast<int>(method),
                                           bedmath::packed_byte_code_table(), scratch, selected, out);
      // Returns the centred selected values with the row's variance term and sum term.
      return std::make_tuple(f32_array(out), t.variance_term, t.sum_term);
    });
KP_EXPORT_FUNCTION(io_decode_grm_row, kDecodeGrmRow);

const auto kDecodeStandardized = function(
    sig("io_decode_standardized", arg<ArrayRef<uint8_t, 2>>("packed"), arg<uint64_t>("n_samples"),
        arg<ArrayRef<float, 1>>("row_mean"), arg<ArrayRef<float, 1>>("row_inv_sd"), arg<ArrayRef<bool, 1>>("row_flip"),
        arg<uint64_t>("first_position"), arg<uint64_t>("position"), opt<std::vector<uint64_t>>("row_list"),
        opt<std::vector<uint64_t>>("samples")),
    [](ArrayRef<uint8_t, 2> packed, uint64_t n, ArrayRef<float, 1> mean, ArrayRef<float, 1> inv,
       ArrayRef<bool, 1> flip, uint64_t first, uint64_t position, std::optional<std::vector<uint64_t>> row_list,
       std::optional<std::vector<uint64_t>> samples) {
      auto pk = packed.span();
      SampleSelection sub;
      // `sub` is built only with `samples`; otherwise it stays default and is never pointed to.
      if (samples) sub = make_sample_selection(*samples, n);
      bedmath::StandardizedBlockContext ctx;
      ctx.first_position = first;
      // Points at the lambda's own optional list; null when no row list is given.
      ctx.row_list = row_list ? &*row_list : nullptr;
      ctx.packed = pk.data();
      ctx.packed_len = pk.size();
      ctx.bytes_per_row = static_cast<uint64_t>(packed.dim(1));
      ctx.row_mean = mean.span();
      ctx.row_inv_sd = inv.span();
      ctx.row_flip = flip.span();
      // The context decodes whole rows when no sample list is given and through `sub` otherwise,
      // so the output length is the list size or `n`.
      ctx.whole_row = !samples;
      ctx.n_samples = n;
      ctx.byte_codes = &bedmath::packed_byte_code_table();
      ctx.selection = samples ? &sub : nullptr;
      std::vector<float> out(samples ? samples->size() : n);
      // `position` is decoded relative to `first_position` in the context.
      bedmath::decode_standardized_row_f32(ctx, position, out);
      return f32_array(out);
    });
KP_EXPORT_FUNCTION(io_decode_standardized, kDecodeStandardized);

const auto kDecodeRawF64 = function(
    sig("io_decode_raw_f64", arg<ArrayRef<uint8_t, 2>>("packed"), arg<uint64_t>("n_samples"),
        arg<ArrayRef<bool, 1>>("row_flip"), arg<ArrayRef<float, 1>>("row_maf"), arg<uint64_t>("first_position"),
        arg<uint64_t>("position")),
    [](ArrayRef<uint8_t, 2> packed, uint64_t n, ArrayRef<bool, 1> flip, ArrayRef<float, 1> maf, uint64_t first,
       uint64_t position) {
      auto pk = packed.span();
      // Same layout as the standardized context, but with row frequencies instead of means and
      // SDs, and no sample selection.
      bedmath::RawBlockContext ctx;
      ctx.first_position = first;
      ctx.packed = pk.data();
      ctx.packed_len = pk.size();
      ctx.bytes_per_row = static_cast<uint64_t>(packed.dim(1));
      ctx.row_flip = flip.span();
      ctx.row_maf = maf.span();
      ctx.n_samples = n;
      ctx.byte_codes = &bedmath::packed_byte_code_table();
      auto out = OwnedArray<double>::uninit({static_cast<int64_t>(n)});
      // Decodes one raw float64 row of all `n` samples into a new uninitialised array, which the
      // decoder fills.
      bedmath::decode_raw_row_f64(ctx, position, out.span());
      return out;
    });
KP_EXPORT_FUNCTION(io_decode_raw_f64, kDecodeRawF64);

// ------------------------------------------------------------ diagnostics

const auto kFormatBytes = function(sig("io_format_bytes", arg<uint64_t>("bytes")),
                                   [](uint64_t b) { return gf::format_byte_size(b); });
KP_EXPORT_FUNCTION(io_format_bytes, kFormatBytes);

// Calls the reader's debug-stage hook with the given stage and detail; returns nothing.
const auto kDebugStage = function(sig("io_debug_stage", arg<std::string>("stage"), arg<std::string>("detail")),
                                  [](std::string stage, std::string detail) { gf::gfreader_debug_stage(stage, detail); });
KP_EXPORT_FUNCTION(io_debug_stage, kDebugStage);

}  // namespace kp::py::iofix
