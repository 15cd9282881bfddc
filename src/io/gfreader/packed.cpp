// The 2-bit packed genotype matrix from a PLINK fileset: filtered
// preparation, whole loading, statistics scan and the byte matrix loader.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "io/gfcore/checked.hpp"
#include "io/gfcore/gfcore.hpp"
#include "io/gfreader/gfreader.hpp"
#include "core/text/text.hpp"
#include "core/common.hpp"

namespace kp::gf {

namespace {

// Grain size of the tbb blocked_range in parallel_rows: a range of this many rows or fewer is not
// split further.
constexpr size_t kScanGrain = 256;

// A whole .bed file mapped read-only, with its checked header.
struct MappedBed {
  // The descriptor is kept beside the mapping, and both travel together in one MappedBed.
  FileHandle file;
  ReadOnlyMap map;
  uint64_t bytes_per_snp = 0;
  uint64_t n_snps = 0;
  // Skips the 3-byte BED header, so row r starts at r * bytes_per_snp within the returned span.
  std::span<const uint8_t> payload() const { return map.bytes().subspan(3); }
};

// Opens and maps "{prefix}.bed", checks its length, magic and whole rows.
MappedBed map_bed_payload(const std::string& prefix, uint64_t n_samples) {
  const std::string path = prefix + ".bed";
  OpenedBed bed = open_bed_file(path,
                                {"failed to open " + path + ": ", "failed to mmap " + path + ": ", "BED too small",
                                 "Only SNP-major BED supported"},
                                true);
  MappedBed m;
  m.file = std::move(bed.file);
  m.map = std::move(bed.map);
  // Four 2-bit codes per byte, rounded up; for example n_samples = 10 gives 3 bytes, with the last
  // byte holding two padding codes.
  m.bytes_per_snp = (n_samples + 3) / 4;
  uint64_t payload = bed.file_len - 3;
  // The payload must hold whole rows. With 3 bytes per row, a 31-byte payload fails; otherwise
  // n_snps is derived from the file length alone.
  if (payload % m.bytes_per_snp != 0) {
    fail("invalid BED payload length: data_len=" + std::to_string(payload) +
         ", bytes_per_snp=" + std::to_string(m.bytes_per_snp));
  }
  m.n_snps = payload / m.bytes_per_snp;
  return m;
}

std::string fmt_fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string num(uint64_t v) { return std::to_string(v); }

// The allele is trimmed and must be one letter, matched case-insensitively against A, C, G and T;
// " g " passes, while "AT", "N" and "" do not.
bool is_single_base(std::string_view allele) {
  std::string_view t = text::trim(allele);
  if (t.size() != 1) return false;
  char c = t[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return c == 'A' || c == 'C' || c == 'G' || c == 'T';
}

template <class F>
void parallel_rows(uint64_t n_rows, F&& per_row) {
  // Calls per_row once for each row index across tbb tasks. Callers write only into their own
  // row's slot, so no locking is needed.
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, n_rows, kScanGrain), [&](const tbb::blocked_range<uint64_t>& r) {
    for (uint64_t i = r.begin(); i != r.end(); ++i) per_row(i);
  });
}

}  // namespace

// ---------------------------------------------------------------- diagnostics

std::string format_byte_size(uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  // Below 1024 the integer count is printed; otherwise the value is scaled, for example 1536 gives
  // "1.5 KiB", 3 * 2^20 gives "3.0 MiB", and from 2^30 upward it uses GiB with two decimals.
  if (bytes < 1024) return num(bytes) + " B";
  if (bytes < (uint64_t(1) << 20)) return fmt_fixed(b / 1024.0, 1) + " KiB";
  if (bytes < (uint64_t(1) << 30)) return fmt_fixed(b / 1048576.0, 1) + " MiB";
  return fmt_fixed(b / 1073741824.0, 2) + " GiB";
}

// The saturating product keeps count * 4 from wrapping for huge counts.
std::string format_f32_buffer_size(uint64_t count) { return format_byte_size(saturating_mul(count, 4)); }

std::optional<uint64_t> resident_bytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return std::nullopt;
  char buf[256];
  // Reads at most 255 bytes so the terminator always fits. An empty read yields no fields and ends
  // in nullopt below.
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  std::vector<std::string_view> fields;
  split_whitespace(std::string_view(buf, n), fields);
  long page = ::sysconf(_SC_PAGESIZE);
  if (fields.size() < 2 || page < 1) return std::nullopt;
  // The second statm field is the resident page count; "12345 2000 ..." with 4096-byte pages gives
  // 8192000 bytes.
  auto pages = text::parse_u64(fields[1]);
  if (!pages) return std::nullopt;
  return saturating_mul(*pages, static_cast<uint64_t>(page));
}

void print_rss_stage_line(std::string_view tag, std::string_view stage, std::string_view detail) {
  const std::optional<uint64_t> rss = resident_bytes();
  std::string line(tag);
  line += stage;
  if (rss) {
    line += " rss=" + format_byte_size(*rss) + " rss_kind=current ";
  } else {
    line += " rss=NA rss_kind=unavailable ";
  }
  line += detail;
  line += '\n';
  // The line is assembled first and written with one fwrite, then flushed so it shows up promptly.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void gfreader_debug_stage(std::string_view stage, std::string_view detail) {
  // The three variables are looked up on every call, so toggling one takes effect at the next
  // stage; any one of them being on is enough.
  if (!env_debug_flag("KP_GFREADER_RSS_DEBUG") && !env_debug_flag("KP_PACKED_IO_DEBUG") &&
      !env_debug_flag("KP_GS_DEBUG_STAGE"))
    return;
  print_rss_stage_line("[GFREADER-DEBUG] ", stage, detail);
}

// ---------------------------------------------------------------- row statistics

RowDecision bed_row_keep_decision(uint64_t n, uint64_t n_called, uint64_t alt_count, uint64_t n_het, bool het_switch,
                                  float maf_threshold, float max_missing_rate, float het_threshold) {
  // Both flags start false, so every early return below drops the row without flipping it.
  RowDecision d;
  const double dc = static_cast<double>(n_called);
  // The missing-rate test comes first; for example n = 100 and n_called = 90 give a rate of 0.1,
  // which is dropped when max_missing_rate is 0.05.
  if (1.0 - dc / static_cast<double>(n) > static_cast<double>(max_missing_rate)) return d;
  // With no calls neither p nor the het ratio exists, so the keep decision rests on the MAF
  // threshold alone and flip stays false.
  if (n_called == 0) {
    d.keep = static_cast<double>(maf_threshold) <= 0.0;
    return d;
  }
  if (het_switch) {
    const double h = static_cast<double>(n_het) / dc;
    const double t = static_cast<double>(het_threshold);
    // A het ratio outside [t, 1 - t] drops the row; with t = 0.1, a ratio of 0.95 is dropped and
    // 0.5 is kept.
    if (h < t || h > 1.0 - t) return d;
  }
  const double p = static_cast<double>(alt_count) / (2.0 * dc);
  const double maf = std::min(p, 1.0 - p);
  if (static_cast<double>(maf_threshold) > maf) return d;
  d.keep = true;
  // Flip is set only after every drop test has passed. For example alt_count = 30 with n_called =
  // 20 gives p = 0.75 and maf = 0.25: a threshold of 0.3 drops the row, while 0.2 keeps it
  // flipped.
  d.flip = p > 0.5;
  return d;
}

RowDecision bed_counts_keep_decision(const BedCodeCounts& c, uint64_t n, bool het_switch, float maf_threshold,
                                     float max_missing_rate, float het_threshold) {
  // called clamps at 0 if the missing count exceeds n, and alt saturates instead of wrapping.
  const uint64_t called = n > c.n_missing ? n - c.n_missing : 0;
  const uint64_t alt = saturating_add(c.n_het, saturating_mul(2, c.n_hom_alt));
  return bed_row_keep_decision(n, called, alt, c.n_het, het_switch, maf_threshold, max_missing_rate, het_threshold);
}

PackedRowScan packed_row_scan(uint64_t row_index, std::span<const uint8_t> row, const PackedScanSettings& s) {
  const uint64_t n = s.n_samples;
  // Counts come first, then the shared keep rule, and the allele check applies last and only to
  // rows still kept.
  BedCodeCounts c = count_bed_row_codes(row, n);
  const uint64_t called = n > c.n_missing ? n - c.n_missing : 0;
  const uint64_t alt = saturating_add(c.n_het, saturating_mul(2, c.n_hom_alt));
  PackedRowScan r;
  // prepare_packed_core caps n at 2^31 - 1, so called fits in uint32, and alt at most 2n = 2^32 -
  // 2 fits as well.
  r.called = static_cast<uint32_t>(called);
  r.alt_count = static_cast<uint32_t>(alt);
  // With no samples the row is reported as dropped, with zero counts.
  if (n == 0) return r;
  const RowDecision d = bed_row_keep_decision(n, called, alt, c.n_het, s.het_filter, s.maf_threshold,
                                              s.max_missing_rate, s.het_threshold);
  r.keep = d.keep;
  r.flip = d.flip;
  if (r.keep && s.snps_only) {
    // Under snps_only, a row with no site record (a null sites pointer or an index past its end)
    // is dropped just like a multi-base allele.
    const bool known = s.sites && row_index < s.sites->size();
    if (!known || !is_single_base((*s.sites)[row_index].ref_allele) ||
        !is_single_base((*s.sites)[row_index].alt_allele))
      r.keep = false;
  }
  return r;
}

// The missing rate is computed in float, while maf and sd are computed in double and then rounded;
// with called = 0, maf and sd stay 0.
RowStats row_stats_from_counts(uint64_t n_samples, uint64_t called, uint64_t alt_count) {
  RowStats st;
  if (n_samples > 0) {
    uint64_t miss = n_samples > called ? n_samples - called : 0;
    st.missing = static_cast<float>(miss) / static_cast<float>(n_samples);
  }
  if (called == 0) return st;
  double p = static_cast<double>(alt_count) / (2.0 * static_cast<double>(called));
  st.maf = static_cast<float>(std::min(p, 1.0 - p));
  // For example p = 0.25 gives sqrt(0.375), about 0.612. A NaN from a negative product, as when
  // alt_count exceeds 2 * called, is stored as 0.
  double sd = std::sqrt(2.0 * p * (1.0 - p));
  st.sd = std::isfinite(sd) ? static_cast<float>(sd) : 0.0f;
  return st;
}

// Everything here is computed in float32, unlike row_stats_from_counts. The missing rate comes
// directly from the missing-code count, and het is the het count over called samples.
LoadRowStats load_row_stats(const BedCodeCounts& c, uint64_t n) {
  LoadRowStats st;
  const uint64_t called = n > c.n_missing ? n - c.n_missing : 0;
  const uint64_t alt = saturating_add(c.n_het, saturating_mul(2, c.n_hom_alt));
  st.missing = static_cast<float>(c.n_missing) / static_cast<float>(n);
  if (called > 0) {
    const float fc = static_cast<float>(called);
    const float p = static_cast<float>(alt) / (fc + fc);
    st.maf = std::min(p, 1.0f - p);
    const float sd = std::sqrt((p + p) * (1.0f - p));
    st.sd = std::isfinite(sd) ? sd : 0.0f;
    st.flip = p > 0.5f;
    st.het = static_cast<float>(c.n_het) / fc;
  }
  return st;
}

// ---------------------------------------------------------------- preparation

PackedGenotypeMatrix prepare_packed_arrays(const std::string& prefix, bool snps_only, float maf_threshold,
                                           float max_missing_rate, float het_threshold) {
  // Thresholds are checked before any file is opened. The suffix is cut here only, and the
  // arguments are reordered into the core's (het, maf, missing, snps_only) order.
  check_quality_thresholds({.maf = maf_threshold, .max_missing = max_missing_rate, .het = het_threshold});
  return prepare_packed_core(cut_plink_suffix(prefix), het_threshold, maf_threshold, max_missing_rate, snps_only);
}

PackedGenotypeMatrix prepare_packed_core(const std::string& prefix, float het_threshold, float maf_threshold,
                                         float max_missing_rate, bool snps_only) {
  // The sample count comes from the .fam file. The int32 cap keeps the uint32 per-row counts and
  // the int64 array dimensions in range.
  std::vector<std::string> ids = read_fam_sample_ids(prefix);
  const uint64_t n = ids.size();
  if (n == 0) fail("no samples found in PLINK input");
  if (n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    fail("too many samples for the packed matrix: " + num(n));
  gfreader_debug_stage("prepare_bed_2bit_packed/read_fam", "prefix=" + prefix + " n_samples=" + num(n));

  std::vector<SiteRecord> sites = read_bim_sites(prefix + ".bim");
  const uint64_t n_snps = sites.size();
  if (n_snps == 0) fail("no SNP sites found in PLINK BIM input");
  gfreader_debug_stage("prepare_bed_2bit_packed/read_bim", "prefix=" + prefix + " n_snps=" + num(n_snps));

  MappedBed bed = map_bed_payload(prefix, n);
  const uint64_t b = bed.bytes_per_snp;
  // The .bed row count is derived from the payload length and must equal the number of .bim
  // records.
  if (bed.n_snps != n_snps)
    fail("BED/BIM SNP count mismatch: bed=" + num(bed.n_snps) + ", bim=" + num(n_snps));
  gfreader_debug_stage("prepare_bed_2bit_packed/mmap_ready",
                       "prefix=" + prefix + " n_samples=" + num(n) + " n_snps=" + num(n_snps) +
                           " bytes_per_snp=" + num(b) + " payload=" + format_byte_size(bed.payload().size()));

  PackedScanSettings settings;
  settings.n_samples = n;
  // The het band is applied only when the threshold is positive.
  settings.het_filter = het_threshold > 0.0f;
  settings.maf_threshold = maf_threshold;
  settings.max_missing_rate = max_missing_rate;
  settings.het_threshold = het_threshold;
  settings.snps_only = snps_only;
  settings.sites = &sites;

  const uint8_t* payload = bed.payload().data();
  // One slot per .bed row; each parallel task fills only its own row's slot.
  std::vector<PackedRowScan> scans(n_snps);
  parallel_rows(n_snps, [&](uint64_t r) {
    scans[r] = packed_row_scan(r, std::span<const uint8_t>(payload + r * b, static_cast<size_t>(b)), settings);
  });
  if (scans.size() != n_snps) fail("internal error: stats rows " + num(scans.size()) + " != n_snps " + num(n_snps));
  gfreader_debug_stage("prepare_bed_2bit_packed/row_scan_ready",
                       "n_snps=" + num(n_snps) + " row_scan_bytes=" + format_byte_size(n_snps * 12) +
                           " het_filter=" + (settings.het_filter ? "true" : "false") +
                           " snps_only=" + (snps_only ? "true" : "false"));

  PackedGenotypeMatrix out;
  out.n_samples = n;
  out.n_snps = n_snps;
  out.bytes_per_snp = b;
  out.site_keep = OwnedArray<bool>::uninit({static_cast<int64_t>(n_snps)});
  uint64_t kept = 0;
  // This serial pass records site_keep in file order and counts the kept rows.
  for (uint64_t r = 0; r < n_snps; ++r) {
    out.site_keep[r] = scans[r].keep;
    kept += scans[r].keep ? 1 : 0;
  }
  if (kept == 0) fail("No SNPs left after packed BED filtering. Please relax thresholds.");
  gfreader_debug_stage("prepare_bed_2bit_packed/site_keep_ready",
                       "n_snps=" + num(n_snps) + " kept_n=" + num(kept) + " dropped=" + num(n_snps - kept) +
                           " keep_ratio=" + fmt_fixed(static_cast<double>(kept) / static_cast<double>(n_snps), 6));

  const int64_t m = static_cast<int64_t>(kept);
  out.row_missing = OwnedArray<float>::uninit({m});
  out.row_maf = OwnedArray<float>::uninit({m});
  out.row_std = OwnedArray<float>::uninit({m});
  out.row_flip = OwnedArray<bool>::uninit({m});
  // When every row is kept, the whole payload is copied at once. Otherwise kept rows are packed
  // one after another at index i in the loop below, keeping file order.
  if (kept == n_snps) {
    out.packed = OwnedArray<uint8_t>::uninit({m, static_cast<int64_t>(b)});
    std::memcpy(out.packed.data(), payload, static_cast<size_t>(n_snps * b));
  } else {
    out.packed = OwnedArray<uint8_t>::zeros({m, static_cast<int64_t>(b)});
  }
  uint64_t i = 0;
  for (uint64_t r = 0; r < n_snps; ++r) {
    if (!scans[r].keep) continue;
    if (kept != n_snps) std::memcpy(out.packed.data() + i * b, payload + r * b, static_cast<size_t>(b));
    // Statistics are recomputed from the scan's called and alt_count values; the flip comes from
    // the scan's decision.
    RowStats st = row_stats_from_counts(n, scans[r].called, scans[r].alt_count);
    out.row_missing[i] = st.missing;
    out.row_maf[i] = st.maf;
    out.row_std[i] = st.sd;
    out.row_flip[i] = scans[r].flip;
    ++i;
  }
  gfreader_debug_stage(kept == n_snps ? "prepare_bed_2bit_packed/full_copy_done"
                                      : "prepare_bed_2bit_packed/subset_copy_done",
                       "kept_n=" + num(kept) + " packed_bytes=" + format_byte_size(kept * b) +
                           " stats_bytes=" + format_byte_size(4 * 3 * kept) +
                           " row_flip_bytes=" + format_byte_size(kept));
  return out;
}

// ---------------------------------------------------------------- loading and scan

namespace {

// The sample count of "{prefix}.fam" into n_samples and the mapped
// "{prefix}.bed", reported as the stages "{stage}/read_fam" and
// "{stage}/mmap_ready".
MappedBed map_fileset_samples(const std::string& prefix, const std::string& stage, uint64_t& n_samples) {
  // Unlike the preparation path, this does not read the .bim and does not cap the sample count;
  // n_snps comes from the .bed length.
  std::vector<std::string> ids = read_fam_sample_ids(prefix);
  const uint64_t n = ids.size();
  if (n == 0) fail("no samples found in PLINK input");
  gfreader_debug_stage(stage + "/read_fam", "prefix=" + prefix + " n_samples=" + num(n));
  MappedBed bed = map_bed_payload(prefix, n);
  gfreader_debug_stage(stage + "/mmap_ready", "prefix=" + prefix + " n_samples=" + num(n) + " n_snps=" +
                                                  num(bed.n_snps) + " bytes_per_snp=" + num(bed.bytes_per_snp) +
                                                  " payload=" + format_byte_size(bed.payload().size()));
  n_samples = n;
  return bed;
}

// Where the row statistics of a mapped fileset go: one value per row each;
// flip and het may be null (not asked for).
struct RowStatOutputs {
  float* missing = nullptr;
  float* maf = nullptr;
  float* sd = nullptr;
  bool* flip = nullptr;
  float* het = nullptr;
};

// The one statistics pass of loading and scanning: every row's codes counted
// and turned into its statistics, rows in parallel.
void fill_row_stats(const MappedBed& bed, uint64_t n, const RowStatOutputs& out) {
  // Each non-null output must hold bed.n_snps values, and each row writes only its own index.
  const uint64_t b = bed.bytes_per_snp;
  const uint8_t* payload = bed.payload().data();
  parallel_rows(bed.n_snps, [&](uint64_t r) {
    const LoadRowStats st = load_row_stats(count_bed_row_codes({payload + r * b, static_cast<size_t>(b)}, n), n);
    out.missing[r] = st.missing;
    out.maf[r] = st.maf;
    out.sd[r] = st.sd;
    if (out.flip) out.flip[r] = st.flip;
    if (out.het) out.het[r] = st.het;
  });
}

}  // namespace

LoadedPacked load_packed_core(const std::string& prefix) {
  uint64_t n = 0;
  MappedBed bed = map_fileset_samples(prefix, "load_bed_2bit_packed", n);
  const uint64_t b = bed.bytes_per_snp, n_snps = bed.n_snps;
  LoadedPacked out;
  out.n_samples = n;
  out.n_snps = n_snps;
  out.bytes_per_snp = b;
  const int64_t m = static_cast<int64_t>(n_snps);
  out.row_missing = OwnedArray<float>::zeros({m});
  out.row_maf = OwnedArray<float>::zeros({m});
  out.row_std = OwnedArray<float>::zeros({m});
  // flip and het are left null, so the load path does not store them.
  fill_row_stats(bed, n, {.missing = out.row_missing.data(), .maf = out.row_maf.data(), .sd = out.row_std.data()});
  gfreader_debug_stage("load_bed_2bit_packed/row_stats_ready",
                       "n_snps=" + num(n_snps) + " stats_bytes=" + format_byte_size(4 * 3 * n_snps) + " arrays=3xf32");
  out.packed = OwnedArray<uint8_t>::uninit({m, static_cast<int64_t>(b)});
  // Copied in slices, each slice's mapped pages given back once copied, so the
  // file is resident once (as the copy), not twice.
  constexpr uint64_t kSlice = uint64_t{32} << 20;
  const uint64_t total = n_snps * b;
  const uint8_t* src = bed.payload().data();
  for (uint64_t off = 0; off < total; off += kSlice) {
    const uint64_t len = std::min(kSlice, total - off);
    std::memcpy(out.packed.data() + off, src + off, static_cast<size_t>(len));
    bed.map.release(0, 3 + off + len);
  }
  gfreader_debug_stage("load_bed_2bit_packed/packed_copy_done",
                       "packed_bytes=" + format_byte_size(n_snps * b) + " n_snps=" + num(n_snps) +
                           " bytes_per_snp=" + num(b));
  return out;
}

LoadedPacked load_packed_arrays(const std::string& prefix) { return load_packed_core(cut_plink_suffix(prefix)); }

ScannedStats scan_packed_stats_core(const std::string& prefix) {
  uint64_t n = 0;
  // Runs the same statistics pass as loading and adds flip and het, but never copies genotype
  // bytes.
  MappedBed bed = map_fileset_samples(prefix, "scan_bed_2bit_packed_stats", n);
  const uint64_t n_snps = bed.n_snps;
  ScannedStats out;
  out.n_samples = n;
  out.n_snps = n_snps;
  const int64_t m = static_cast<int64_t>(n_snps);
  out.row_missing = OwnedArray<float>::zeros({m});
  out.row_maf = OwnedArray<float>::zeros({m});
  out.row_std = OwnedArray<float>::zeros({m});
  out.row_flip = OwnedArray<bool>::zeros({m});
  out.row_het = OwnedArray<float>::zeros({m});
  fill_row_stats(bed, n,
                 {.missing = out.row_missing.data(), .maf = out.row_maf.data(), .sd = out.row_std.data(),
                  .flip = out.row_flip.data(), .het = out.row_het.data()});
  gfreader_debug_stage("scan_bed_2bit_packed_stats/row_stats_ready",
                       "n_snps=" + num(n_snps) + " stats_bytes=" + format_byte_size(n_snps + 4 * 4 * n_snps) +
                           " arrays=4xf32+1xbool");
  return out;
}

// ---------------------------------------------------------------- byte matrix

OwnedArray<uint8_t> load_bed_u8_matrix_core(const std::string& prefix, float maf_threshold, float max_missing_rate,
                                            bool fill_missing) {
  // The suffix is cut here, and rows are decoded one at a time into the reusable float buffer row.
  BedSource src = open_bed_source(cut_plink_suffix(prefix));
  const uint64_t n = src.n_samples;
  if (n == 0) fail("no samples found in PLINK input");
  // Room is reserved for every row. Each kept row goes to slot kept, so dropped rows leave no gaps
  // and the first kept * n bytes hold the result.
  OwnedArray<uint8_t> all = OwnedArray<uint8_t>::uninit({static_cast<int64_t>(src.n_snps), static_cast<int64_t>(n)});
  std::vector<float> row(n);
  std::string ref, alt;
  uint64_t kept = 0;
  for (uint64_t r = 0; r < src.n_snps; ++r) {
    std::span<const uint8_t> bytes = src.mapped_row(r);
    KP_CHECK(!bytes.empty(), "BED row outside the mapping");
    decode_bed_row_with_stats(n, bytes, row);
    ref = src.sites[r].ref_allele;
    alt = src.sites[r].alt_allele;
    // A row that fails the shared filter is skipped, and its slot is reused by the next kept row.
    if (!qc_filter_decoded_row(row, ref, alt, fill_missing, false, maf_threshold, max_missing_rate, 0.02f)) continue;
    uint8_t* dst = all.data() + kept * n;
    for (uint64_t k = 0; k < n; ++k) {
      // Finite and not below 0 (-0.0 included): rounded half away from zero,
      // at most 2; anything else is a missing call. floor(x + 0.5) in double
      // is exact for every float32 x.
      float x = row[k];
      // The upper bound excludes +inf, and NaN fails both comparisons, so neither counts as
      // called.
      bool called = x >= 0.0f && x <= std::numeric_limits<float>::max();
      // Clipping to 2 comes first and then 0.5 is added before truncation: x = 1.5 gives 2, x =
      // 0.49 gives 0, and x = 2.7 is clipped to 2 and gives 2.
      double v = static_cast<double>(called ? std::min(x, 2.0f) : 0.0f) + 0.5;
      dst[k] = called ? static_cast<uint8_t>(static_cast<int>(v)) : uint8_t{3};
    }
    ++kept;
  }
  src.cursor = src.n_snps;
  // If every row passed, the full array is returned as is. Otherwise only the leading kept rows
  // are copied into an array of the exact size.
  if (kept == src.n_snps) return all;
  OwnedArray<uint8_t> out = OwnedArray<uint8_t>::uninit({static_cast<int64_t>(kept), static_cast<int64_t>(n)});
  if (kept > 0) std::memcpy(out.data(), all.data(), static_cast<size_t>(kept * n));
  return out;
}

}  // namespace kp::gf
