// The streaming randomized SVD of a genotype file: the packed BED back end
// (a PLINK fileset mapped once, rows filtered once), the row sources that
// every other input (and PLINK with the back end off) is re-read through on
// each pass, the passes A*Q and A^T*W in both modes, the driver and its
// memory stage lines.
#include <sys/stat.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "core/common.hpp"
#include "core/cpu.hpp"
#include "core/text/text.hpp"
#include "io/gfcore/gfcore.hpp"
#include "io/gfcore/resolver.hpp"
#include "io/gfcore/vcf.hpp"
#include "io/gfreader/gfreader.hpp"
#include "stats/rsvd/rsvd.hpp"
#include "stats/rsvd/rsvd_kernels.hpp"
#include "stats/rsvd/rsvd_packed_kernels.hpp"

namespace kp::rsvd {

// ---------------------------------------------------------------- stage lines

bool rsvd_env_flag(const char* name) {
  // An unset variable gives false. A set one gives true unless its lowercased value reads as off.
  const std::optional<std::string> v = env_lowercase_value(name);
  return v && switch_word_state(*v, SwitchWords::Plain) != Tristate::Off;
}

void rsvd_rss_debug(std::string_view stage, std::string_view detail) {
  // Either of the two variable names turns the stage lines on.
  if (!rsvd_env_flag("KP_RSVD_RSS_DEBUG") && !rsvd_env_flag("KP_PCA_RSS_DEBUG")) return;
  gf::print_rss_stage_line("[RSVD-DEBUG] ", stage, detail);
}

namespace {

// This finds, once, the family that rsvd_products.cpp registers as "rsvd_lanes", so the streaming
// kernels follow the same AVX2 decision as the in-memory ones.
cpu::FamilyLevel& level() {
  static cpu::FamilyLevel* l = cpu::find_family("rsvd_lanes");
  return *l;
}

std::string num(uint64_t v) { return std::to_string(v); }
[[noreturn]] void stop(const std::string& msg) { fail(ErrKind::Runtime, msg); }

// Rethrows a reader's failure as the call's RuntimeError, text unchanged
// (out of memory stays MemoryError).
template <class F>
decltype(auto) reader_call(F&& f) {
  // Memory and interrupt errors pass through unchanged. Any other Error becomes a Runtime failure
  // with the same text, and exceptions of other types propagate as they are. stop never returns,
  // so the catch branch needs no return.
  try {
    return f();
  } catch (const Error& e) {
    if (e.kind == ErrKind::Memory || e.kind == ErrKind::Interrupt) throw;
    stop(e.what());
  }
}

// A successful stat of any kind of entry counts, including a directory.
bool entry_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// ---------------------------------------------------------------- inputs

std::optional<std::string> resolve_plink_prefix(const std::string& path) {
  // Only a .bed, .bim or .fam extension (in any case) is stripped. For example, "data/g.BED" gives
  // "data/g", while "g.vcf" stays "g.vcf" and is tested as "g.vcf.bed". A dot in a directory name
  // or at the start of the file name is not an extension.
  const size_t slash = path.rfind('/');
  const size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  std::string prefix = path;
  // An extension is the text after the last '.' of the final name, when that
  // '.' does not start the name.
  if (dot != std::string::npos && dot > name_at) {
    const std::string ext = text::ascii_lower(std::string_view(path).substr(dot + 1));
    if (ext == "bed" || ext == "bim" || ext == "fam") prefix = path.substr(0, dot);
  }
  if (entry_exists(prefix + ".bed") && entry_exists(prefix + ".bim") && entry_exists(prefix + ".fam")) return prefix;
  return std::nullopt;
}

// Each allele is trimmed and must be a single character among A, C, G and T in either case. So
// "AT", "-" and an empty allele all fail.
bool is_biallelic_snp_alleles(std::string_view allele0, std::string_view allele1) {
  auto base = [](std::string_view a) {
    a = text::trim(a);
    if (a.size() != 1) return false;
    char c = a[0];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return c == 'A' || c == 'C' || c == 'G' || c == 'T';
  };
  return base(allele0) && base(allele1);
}

std::optional<PackedBedBackend> open_packed_bed_backend(const StreamOptions& o) {
  // No back end is used when the switch is off or the path does not resolve to a complete
  // .bed/.bim/.fam set; stream_run then streams the input instead.
  if (!env_not_off("KELPRA_RSVD_BED_PACKED", SwitchWords::Plain)) return std::nullopt;
  const std::optional<std::string> prefix = resolve_plink_prefix(o.genotype_path);
  if (!prefix) return std::nullopt;
  const uint64_t n = reader_call([&] { return gf::read_fam_sample_ids(*prefix).size(); });
  if (n == 0) stop("no samples found in PLINK input");
  const std::vector<SiteRecord> sites = reader_call([&] { return gf::read_bim_sites(*prefix + ".bim"); });
  const uint64_t total = sites.size();

  PackedBedBackend be;
  gf::OpenedBed bed = reader_call([&] {
    return gf::open_bed_file(*prefix + ".bed", {"", "", "failed to fill whole buffer", "Only SNP-major BED supported"},
                             false);
  });
  // A row holds four 2-bit codes per byte, rounded up. For example, n = 10 gives 3 bytes.
  const uint64_t b = n / 4 + (n % 4 != 0);
  // The checks run before each multiplication and addition, so b * total and payload + 3 cannot
  // wrap.
  if (total != 0 && b > std::numeric_limits<uint64_t>::max() / total) stop("BED payload size overflow");
  const uint64_t payload = b * total;
  if (payload > std::numeric_limits<uint64_t>::max() - 3) stop("BED file size overflow");
  // The file must be exactly the 3 header bytes plus one b-byte row per site, so each row j starts
  // at byte 3 + j * b.
  if (bed.file_len != payload + 3)
    stop("BED payload size mismatch: file=" + num(bed.file_len) + ", expected=" + num(payload + 3));
  // The whole file is mapped, and the descriptor is then closed; the rows are read through the map
  // from here on.
  be.map = reader_call([&] { return gf::ReadOnlyMap::map(bed.file.get(), 0, bed.file_len); });
  bed.file.close();
  be.n = n;
  be.b = b;
  be.total_rows = total;
  rsvd_rss_debug("packed_backend/mmap_ready", "prefix=" + *prefix + " n_samples=" + num(n) + " n_total_sites=" +
                                                  num(total) + " bytes_per_snp=" + num(b) +
                                                  " mapped_payload=" + gf::format_byte_size(payload));

  // Each row's decision from its code counts, in parallel; then the kept
  // rows in file order.
  const uint8_t* payload_at = be.map.data() + 3;
  struct RowDecision {
    float freq;
    uint8_t keep, flip;
  };
  std::vector<RowDecision> dec(total);
  // Each index j writes only dec[j], so the rows decide in parallel without locks. A zero decision
  // means the row is dropped.
  Parallel(0).run([&] {
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, total, 256), [&](const tbb::blocked_range<uint64_t>& rr) {
      for (uint64_t j = rr.begin(); j != rr.end(); ++j) {
        RowDecision& d = dec[j];
        d = {0.0f, 0, 0};
        if (o.snps_only && !is_biallelic_snp_alleles(sites[j].ref_allele, sites[j].alt_allele)) continue;
        const gf::BedCodeCounts cc = gf::count_bed_row_codes({payload_at + j * b, static_cast<size_t>(b)}, n);
        // c is the number of called genotypes, and s is the alternate-allele dose summed over
        // them.
        const uint64_t c = n - cc.n_missing;
        const double s = static_cast<double>(cc.n_het + 2 * cc.n_hom_alt);
        // A row whose missing fraction is above missing_rate is dropped. For example, n = 100 and
        // c = 90 gives 0.1, which is dropped at 0.05 and kept at 0.1.
        if (1.0 - static_cast<double>(c) / static_cast<double>(n) > static_cast<double>(o.missing_rate)) continue;
        // With every call missing, the row is kept only when maf <= 0, with frequency 0 and no
        // flip.
        if (c == 0) {
          d.keep = o.maf <= 0.0f;
          continue;
        }
        // q is the minor-allele frequency, and flip records that the alternate allele is the major
        // one. For example, c = 50 and s = 80 give p = 0.8, so q = 0.2 with flip 1. A q equal to
        // maf is kept.
        const double p = s / (2.0 * static_cast<double>(c));
        const double q = p > 0.5 ? 1.0 - p : p;
        if (!(q >= static_cast<double>(o.maf))) continue;
        d = {static_cast<float>(q), 1, static_cast<uint8_t>(p > 0.5)};
      }
    });
  });
  // The kept rows are appended sequentially, so active lists physical rows in file order and
  // row_freq and row_flip line up with it.
  for (uint64_t j = 0; j < total; ++j) {
    if (!dec[j].keep) continue;
    be.active.push_back(j);
    be.row_freq.push_back(dec[j].freq);
    be.row_flip.push_back(dec[j].flip);
  }
  const uint64_t m = be.active.size();
  rsvd_rss_debug("packed_backend/filter_done", "prefix=" + *prefix + " active_rows=" + num(m) + " dropped=" +
                                                   num(total - m) + " row_freq=" + gf::format_byte_size(4 * m) +
                                                   " row_flip=" + gf::format_byte_size(m));
  return be;
}

namespace {

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && std::string_view(s).substr(s.size() - tail.size()) == tail;
}

// One pass's reader: a PLINK source (whole or windowed), a VCF or HapMap
// reader, or a resolved matrix input with its row counter.
struct Resolved {
  gf::GenotypeInput input;
  uint64_t next = 0;
};
struct RowSource {
  std::variant<gf::BedSource, gf::TextGenotypeReader, Resolved> src;
  bool hapmap = false;
  uint64_t n = 0;
};

// The checks run in a fixed order: a PLINK prefix first, then VCF and HapMap by lowercased
// extension, and anything else goes to the generic matrix resolver. A positive mmap_window_mb
// gives the windowed BED reader.
RowSource open_rsvd_row_source(const StreamOptions& o) {
  const std::string lower = text::ascii_lower(o.genotype_path);
  return reader_call([&]() -> RowSource {
    if (const std::optional<std::string> prefix = resolve_plink_prefix(o.genotype_path)) {
      gf::BedSource s = o.mmap_window_mb > 0 ? gf::open_bed_source_windowed(*prefix, o.mmap_window_mb)
                                             : gf::open_bed_source(*prefix);
      const uint64_t n = s.n_samples;
      return RowSource{std::move(s), false, n};
    }
    if (ends_with(lower, ".vcf") || ends_with(lower, ".vcf.gz")) {
      gf::TextGenotypeReader r = gf::open_vcf_reader(o.genotype_path);
      const uint64_t n = r.sample_ids.size();
      return RowSource{std::move(r), false, n};
    }
    if (ends_with(lower, ".hmp") || ends_with(lower, ".hmp.gz")) {
      gf::TextGenotypeReader r = gf::open_hapmap_reader(o.genotype_path);
      const uint64_t n = r.sample_ids.size();
      return RowSource{std::move(r), true, n};
    }
    Resolved r{gf::resolve_genotype_input(o.genotype_path, o.delimiter), 0};
    const uint64_t n = r.input.n_samples;
    return RowSource{std::move(r), false, n};
  });
}

// The next row of the source into `row` (values and the two alleles).
bool next_rsvd_row(RowSource& s, gf::RowRecord& row) {
  // This returns false at the end of the input. For a matrix input, next advances even when a
  // parse returns false, and reading stops after n_rows.
  return reader_call([&] {
    if (auto* bed = std::get_if<gf::BedSource>(&s.src)) {
      std::optional<gf::BedRowF32> r = gf::next_bed_row_f32(*bed);
      if (!r) return false;
      row.values = std::move(r->values);
      row.site = std::move(r->site);
      return true;
    }
    if (auto* text = std::get_if<gf::TextGenotypeReader>(&s.src)) {
      if (!(s.hapmap ? gf::parse_hapmap_chunk(*text, row) : gf::parse_vcf_chunk(*text, row))) return false;
      gf::check_record_columns(*text);
      return true;
    }
    auto& res = std::get<Resolved>(s.src);
    if (res.next >= res.input.n_rows) return false;
    const bool got = gf::parse_txt_matrix_chunk(res.input, res.next, row);
    ++res.next;
    return got;
  });
}

// A value of a kept row that enters the products.
inline bool valid_value(float v) { return std::isfinite(v) && !(v < 0.0f); }

// Reads the whole input once, handing each kept row (j from 0, its values)
// to `kept`; returns (kept rows, samples of the source).
template <class F>
std::pair<uint64_t, uint64_t> stream_kept_rows(const StreamOptions& o, F&& kept) {
  // Each pass reopens the input from the start.
  RowSource src = open_rsvd_row_source(o);
  const uint64_t n_src = src.n;
  if (n_src == 0) stop("no samples found in genotype input");
  gf::RowRecord row;
  uint64_t j = 0;
  while (next_rsvd_row(src, row)) {
    std::vector<float>& v = row.values;
    if (v.size() != n_src)
      stop("inconsistent sample count while streaming: expected " + num(n_src) + ", got " + num(v.size()));
    for (float& x : v)
      if (!(x == 0.0f || (x > 0.0f && std::isfinite(x))) || x >= 3.0f) x = -9.0f;
    if (o.snps_only && !is_biallelic_snp_alleles(row.site.ref_allele, row.site.alt_allele)) continue;
    if (!gf::qc_filter_decoded_row(v, row.site.ref_allele, row.site.alt_allele, true, false, o.maf, o.missing_rate,
                                   0.02f))
      continue;
    // j counts kept rows only, so on every pass over the same input row j lines up with
    // row_freq[j] of the frequency pass.
    kept(j, v);
    ++j;
  }
  return {j, n_src};
}

// ---- row kernels of the stream passes (one kept row at a time)

[[gnu::always_inline]] inline void stream_a_row_impl(const float* x, uint64_t n, float two_f, const float* q,
                                                     uint64_t l, float* y) {
  // Invalid values return false, so row_rule skips them. q is n x l with a row stride of l.
  auto value = [&](uint64_t i, float& v) {
    if (!valid_value(x[i])) return false;
    v = x[i] - two_f;
    return true;
  };
  kern::row_rule(n, q, static_cast<int64_t>(l), l, value, y);
}
void stream_a_row_portable(const float* x, uint64_t n, float two_f, const float* q, uint64_t l, float* y) {
  stream_a_row_impl(x, n, two_f, q, l, y);
}
__attribute__((target("avx2"))) void stream_a_row_avx2(const float* x, uint64_t n, float two_f, const float* q,
                                                       uint64_t l, float* y) {
  stream_a_row_impl(x, n, two_f, q, l, y);
}

[[gnu::always_inline]] inline void stream_at_row_impl(const float* x, uint64_t n, float two_f, const float* w,
                                                      uint64_t l, float* out) {
  // Each valid sample i adds (x - 2f) times the row's W row into out row i. The kept rows arrive
  // one after another on the calling thread, so this shared write is never concurrent.
  for (uint64_t i = 0; i < n; ++i) {
    if (!valid_value(x[i])) continue;
    kern::axpy(out + i * l, w, x[i] - two_f, l);
  }
}
void stream_at_row_portable(const float* x, uint64_t n, float two_f, const float* w, uint64_t l, float* out) {
  stream_at_row_impl(x, n, two_f, w, l, out);
}
__attribute__((target("avx2"))) void stream_at_row_avx2(const float* x, uint64_t n, float two_f, const float* w,
                                                        uint64_t l, float* out) {
  stream_at_row_impl(x, n, two_f, w, l, out);
}

// A row count or sample count that differs from the frequency pass means the input changed between
// passes.
void check_pass_count(const char* what, uint64_t seen, uint64_t m, uint64_t n_seen, uint64_t n) {
  if (seen != m || n_seen != n)
    stop(std::string(what) + " pass row mismatch: seen=" + num(seen) + ", expected=" + num(m) +
         ", n_seen=" + num(n_seen) + ", n_expected=" + num(n));
}

}  // namespace

// ---------------------------------------------------------------- passes

std::pair<uint64_t, uint64_t> rsvd_stream_freq_pass(const StreamOptions& o, std::vector<float>& row_freq,
                                                    double* varsum) {
  // f is the mean valid dose over 2 and is not folded to the minor allele. For example, values {0,
  // 1, 2, -9} give s = 3 and c = 3, so f = 0.5. varsum adds 2f(1 - f); f = 0.25 adds 0.375.
  return stream_kept_rows(o, [&](uint64_t, const std::vector<float>& v) {
    double s = 0.0;
    uint64_t c = 0;
    for (float x : v)
      if (valid_value(x)) {
        s += static_cast<double>(x);
        ++c;
      }
    const float f = c == 0 ? 0.0f : static_cast<float>(s / (2.0 * static_cast<double>(c)));
    row_freq.push_back(f);
    if (varsum) {
      const double fd = f;
      *varsum += (fd + fd) * (1.0 - fd);
    }
  });
}

std::vector<float> rsvd_stream_a_omega(const StreamOptions& o, const std::vector<float>& q,
                                       const std::vector<float>& row_freq, uint64_t m, uint64_t n, uint64_t l) {
  // q is n x l. The output row j is A's kept row j times q.
  if (q.size() != l * n) stop("omega shape mismatch in streaming A*Omega");
  if (row_freq.size() != m) stop("row_freq length mismatch in streaming A*Omega");
  std::vector<float> out(m * l, 0.0f);
  auto* fn = level().get() >= 1 ? &stream_a_row_avx2 : &stream_a_row_portable;
  uint64_t n_src = 0;
  const auto [seen, ns] = stream_kept_rows(o, [&](uint64_t j, const std::vector<float>& v) {
    // Reaching j == m means more rows passed filtering than in the frequency pass.
    if (j == m) stop("streamed row count exceeded expected m in A*Omega");
    // stream_kept_rows already stops on any row whose length differs from its source, so a
    // mismatch here means the source's sample count differs from n. check_pass_count then reports
    // it.
    if (v.size() != n) return;  // an input replaced between passes: reported below
    const float f = row_freq[j];
    fn(v.data(), n, f + f, q.data(), l, out.data() + j * l);
  });
  n_src = ns;
  check_pass_count("A*Omega", seen, m, n_src, n);
  return out;
}

std::vector<float> rsvd_stream_at_omega(const StreamOptions& o, const std::vector<float>& w,
                                        const std::vector<float>& row_freq, uint64_t m, uint64_t n, uint64_t l) {
  if (w.size() != l * m) stop("omega shape mismatch in streaming A^T*Omega");
  if (row_freq.size() != m) stop("row_freq length mismatch in streaming A^T*Omega");
  std::vector<float> out(n * l, 0.0f);
  auto* fn = level().get() >= 1 ? &stream_at_row_avx2 : &stream_at_row_portable;
  const auto [seen, n_src] = stream_kept_rows(o, [&](uint64_t j, const std::vector<float>& v) {
    if (j == m) stop("streamed row count exceeded expected m in A^T*Omega");
    if (v.size() != n) return;
    const float f = row_freq[j];
    // Kept row j contributes through row j of W (m x l) to every sample's row of the n x l output.
    fn(v.data(), n, f + f, w.data() + j * l, l, out.data());
  });
  check_pass_count("A^T*Omega", seen, m, n_src, n);
  return out;
}

namespace {

// The field order follows PackedCentred: base skips the 3-byte header, logical row r is physical
// row active[r], the sample list is the identity over n samples, and maf and flip are the
// per-kept-row vectors.
PackedCentred backend_rows(const PackedBedBackend& be) {
  return PackedCentred{be.map.data() + 3, be.b, be.active.data(), be.active.size(), nullptr, be.n,
                       be.row_freq.data(), be.row_flip.data()};
}

}  // namespace

std::vector<float> rsvd_packed_a_omega(const PackedBedBackend& be, const std::vector<float>& q, uint64_t l) {
  if (q.size() != l * be.n) stop("omega shape mismatch in packed A*Omega");
  // The packed passes run without the interrupt check.
  return packed_centred_a_m(backend_rows(be), q.data(), l, false);
}

std::vector<float> rsvd_packed_at_omega(const PackedBedBackend& be, const std::vector<float>& w, uint64_t l,
                                        uint64_t tile) {
  if (w.size() != l * be.active.size()) stop("omega shape mismatch in packed A^T*Omega");
  return packed_centred_at_m(backend_rows(be), w.data(), l, tile, false);
}

// ---------------------------------------------------------------- driver

namespace {

// The value is formatted with six decimals for the stage line.
std::string fixed6(double v) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

std::string shape(uint64_t a, uint64_t b) {
  std::string s = "(";
  s += num(a);
  s += ", ";
  s += num(b);
  s += ')';
  return s;
}

}  // namespace

StreamOut stream_run(const StreamIn& in, bool sample_form) {
  // Each range test is written as a negated comparison, so a NaN argument also fails it.
  const float tol = static_cast<float>(in.tol), maf = static_cast<float>(in.maf),
              missing_rate = static_cast<float>(in.missing_rate);
  if (in.k == 0) stop("k must be > 0");
  if (!(maf >= 0.0f && maf <= 0.5f)) stop("maf must be within [0, 0.5]");
  if (!(missing_rate >= 0.0f && missing_rate <= 1.0f)) stop("missing_rate must be within [0, 1]");
  if (!(tol > 0.0f) || std::isinf(tol)) stop("tol must be positive and finite");
  const StreamOptions o{in.genotype_path, in.delimiter, in.mmap_window_mb, maf, missing_rate, in.snps_only};
  const std::string tag = sample_form ? "stream_sample/" : "stream/";

  // With the back end, the frequencies and counts come from its filtering. Without it, one full
  // streaming pass computes them, and every later pass re-reads the input.
  const std::optional<PackedBedBackend> be = open_packed_bed_backend(o);
  const uint64_t tile = rsvd_tile_rows();
  std::vector<float> row_freq;
  double varsum = 0.0;
  uint64_t m = 0, n = 0;
  if (be) {
    // The packed back end's row_freq holds the minor frequency q, so varsum adds 2q(1 - q), which
    // equals 2p(1 - p).
    row_freq = be->row_freq;
    m = be->active.size();
    n = be->n;
    if (sample_form)
      for (float f : row_freq) {
        const double fd = f;
        varsum += (fd + fd) * (1.0 - fd);
      }
  } else {
    std::tie(m, n) = rsvd_stream_freq_pass(o, row_freq, sample_form ? &varsum : nullptr);
  }
  if (m == 0) stop("no SNPs passed filtering in streaming RSVD");
  if (n == 0) stop("no samples available for streaming RSVD");
  if (sample_form && (!(varsum > 0.0) || !std::isfinite(varsum)))
    stop("invalid scaling denominator in streaming RSVD (varsum <= 0)");

  const uint64_t k = std::min(in.k, m);
  // The sketch width is l = min(m, max(k + 10, 20)). For example, k = 5 with m = 1000 gives 20, k
  // = 30 gives 40, and m = 15 gives 15.
  const uint64_t l = std::min(m, std::max<uint64_t>(k + 10, 20));
  {
    std::string d = std::string("mode=") + (be ? "packed_mmap" : "stream") + " n_samples=" + num(n) +
                    " n_snps=" + num(m) + " kp=" + num(l) + " row_freq=" + gf::format_f32_buffer_size(m);
    if (sample_form) d += " varsum=" + fixed6(varsum);
    if (be) d += " total_sites=" + num(be->total_rows) + " active_row_idx=" + gf::format_byte_size(8 * m);
    rsvd_rss_debug(tag + "backend_ready", d);
  }
  auto a_pass = [&](const std::vector<float>& q) {
    return be ? rsvd_packed_a_omega(*be, q, l) : rsvd_stream_a_omega(o, q, row_freq, m, n, l);
  };
  auto at_pass = [&](const std::vector<float>& w) {
    return be ? rsvd_packed_at_omega(*be, w, l, tile) : rsvd_stream_at_omega(o, w, row_freq, m, n, l);
  };

  std::vector<float> omega = gaussian_omega_f32(m, l, in.seed);
  rsvd_rss_debug(tag + "omega_ready",
                 "omega_shape=" + shape(m, l) + " omega=" + gf::format_f32_buffer_size(m * l));
  // The first pass is A^T * Omega, so y is n x l. Omega and y are released as soon as they have
  // been used, to bound peak memory.
  std::vector<float> y = at_pass(omega);
  omega = {};
  rsvd_rss_debug(tag + "y_ready", "y_shape=" + shape(n, l) + " y=" + gf::format_f32_buffer_size(n * l));
  // q is an orthonormal n x l basis for the sample space, taken as the left singular vectors of y.
  std::vector<float> q = thin_svd_f32(y, n, l).u;
  y = {};
  rsvd_rss_debug(tag + "q_ready", "q_shape=" + shape(n, l) + " q=" + gf::format_f32_buffer_size(n * l));

  float alpha = 0.0f;
  std::vector<float> s_prev(l, 0.0f);
  for (uint64_t it = 0; it < in.power; ++it) {
    std::vector<float> z;
    {
      // bm is A*q (m x l). It is scoped so it is freed once z = A^T * bm exists.
      const std::vector<float> bm = a_pass(q);
      z = at_pass(bm);
    }
    // Subtracting alpha*q shifts the spectrum, and svd.s[i] + alpha undoes that shift when the
    // singular values are compared.
    for (size_t e = 0; e < z.size(); ++e) z[e] = z[e] - q[e] * alpha;
    ThinSvd svd = thin_svd_f32(z, n, l);
    q = std::move(svd.u);
    // The first iteration only records its values. Later iterations stop when the largest relative
    // change among the top k falls below tol. For example, a move from 10 to 10.001 gives 1e-4.
    if (it == 0) {
      for (uint64_t i = 0; i < l; ++i) s_prev[i] = svd.s[i] + alpha;
    } else {
      float delta = 0.0f;
      for (uint64_t i = 0; i < k; ++i) {
        const float t = svd.s[i] + alpha;
        // The floor of 1e-12 keeps a zero singular value from dividing by zero.
        const float r = std::fabs(t - s_prev[i]) / std::max(t, 1e-12f);
        if (r > delta) delta = r;  // a NaN r leaves delta as it is
        s_prev[i] = t;
      }
      if (delta < tol) break;
    }
    // alpha moves halfway toward the smallest singular value of z whenever it is below it. For
    // example, alpha 0 and s_last 4 give 2.
    const float s_last = svd.s[l - 1];
    if (alpha < s_last) alpha = (alpha + s_last) * 0.5f;
  }

  // The final A*q (m x l) is decomposed. Its singular values are those of A restricted to span(q).
  const std::vector<float> bm = a_pass(q);
  if (sample_form)
    rsvd_rss_debug(tag + "g_small_ready",
                   "g_small_shape=" + shape(m, l) + " g_small=" + gf::format_f32_buffer_size(m * l));
  const ThinSvd svd = thin_svd_f32(bm, m, l);

  StreamOut out;
  const int64_t kk = static_cast<int64_t>(k);
  const uint64_t rows = sample_form ? n : m;
  out.eigvals = OwnedArray<float>::uninit({kk});
  out.eigvecs = OwnedArray<float>::uninit({static_cast<int64_t>(rows), kk});
  rsvd_rss_debug(tag + "final_ready", "eigvals=" + gf::format_f32_buffer_size(k) + " eigvecs_shape=" +
                                          shape(rows, k) + " eigvecs=" + gf::format_f32_buffer_size(rows * k));
  if (sample_form) {
    const float d = static_cast<float>(varsum);
    // In the sample form, eigenvalues are s^2 / varsum and eigenvectors are q * V (n x k),
    // accumulated in double. svd.v is l x l, row-major.
    for (uint64_t i = 0; i < k; ++i) out.eigvals[i] = (svd.s[i] * svd.s[i]) / d;
    for (uint64_t s = 0; s < n; ++s)
      for (uint64_t j = 0; j < k; ++j) {
        double acc = 0.0;
        for (uint64_t c = 0; c < l; ++c)
          acc += static_cast<double>(q[s * l + c]) * static_cast<double>(svd.v[c * l + j]);
        out.eigvecs.data()[s * k + j] = static_cast<float>(acc);
      }
  } else {
    // In the SNP form, eigenvalues are s^2 and eigenvectors are the first k columns of U (m x l).
    for (uint64_t i = 0; i < k; ++i) out.eigvals[i] = svd.s[i] * svd.s[i];
    for (uint64_t r = 0; r < m; ++r)
      for (uint64_t j = 0; j < k; ++j) out.eigvecs.data()[r * k + j] = svd.u[r * l + j];
  }
  return out;
}

// The SNP form returns m x k eigenvectors, and the sample form returns n x k eigenvectors scaled
// by varsum.
StreamOut rsvd_stream(const StreamIn& in) { return stream_run(in, false); }
StreamOut rsvd_stream_sample(const StreamIn& in) { return stream_run(in, true); }

}  // namespace kp::rsvd
