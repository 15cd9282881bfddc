// Streamed PLINK fileset scan to an association table: chunks of .bed rows
// are filtered, recoded by the genetic model, centred and tested. A prepared
// row holds at most four values, one per 2-bit code, so rows of a whole-file
// mapping go to the tests as their packed bytes with those four values
// (worked out from the code counts); rows of a windowed source are decoded
// to floats and prepared value by value. Both give the same numbers.
#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>

#include "core/paths.hpp"
#include "io/gfcore/gfcore.hpp"
#include "io/gfreader/gfreader.hpp"
#include "core/text/text.hpp"
#include "math/bedmath.hpp"
#include "io/gwasio/assoc_tsv.hpp"
#include "stats/glm/glm_scan.hpp"
#include "stats/glm/glm_scan_util.hpp"

namespace kp::glm {

namespace {

enum class Model { Add, Dom, Rec, Het };

Model parse_model(const std::string& text_in) {
  const std::string w = text::ascii_lower(text::trim(text_in));
  if (w == "add") return Model::Add;
  if (w == "dom") return Model::Dom;
  if (w == "rec") return Model::Rec;
  if (w == "het") return Model::Het;
  fail(ErrKind::Value, "genetic_model must be one of: add, dom, rec, het");
}

bool within(double t, double v) { return std::fabs(t - v) <= 1e-6; }

float recode(Model m, float t) {
  const double d = t;
  switch (m) {
    case Model::Add: return t;
    case Model::Dom: return (within(d, 1.0) || within(d, 2.0)) ? 1.0f : 0.0f;
    case Model::Rec: return within(d, 2.0) ? 1.0f : 0.0f;
    case Model::Het: return within(d, 1.0) ? 1.0f : 0.0f;
  }
  return t;
}

bool is_acgt(std::string_view allele) {
  std::string_view t = text::trim(allele);
  if (t.size() != 1) return false;
  char c = t[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return c == 'A' || c == 'C' || c == 'G' || c == 'T';
}

// The allele columns of a model: allele1 names the genotypes coded 1.
void allele_columns(Model m, const std::string& a, const std::string& b, std::string& c0, std::string& c1) {
  switch (m) {
    case Model::Add:
      c0 = a;
      c1 = b;
      return;
    case Model::Dom:
      c0 = a + a;
      c1 = a + b + "/" + b + b;
      return;
    case Model::Rec:
      c0 = a + b + "/" + a + a;
      c1 = b + b;
      return;
    case Model::Het:
      c0 = a + a + "/" + b + b;
      c1 = a + b;
      return;
  }
}

struct RowSettings {
  Model model;
  float maf_threshold, max_missing_rate, het_threshold;
  bool snps_only;
};

// The float64 sum of v[0..n) from 0 in index order. When every value is 0,
// 1 or 2 every partial sum is an exact integer, so counting gives the same
// number; other rows are summed one value after another.
double row_sum(const float* v, uint64_t n) {
  uint64_t ok = 0, ones = 0, twos = 0;
  for (uint64_t start = 0; start < n; start += (uint64_t{1} << 30)) {
    const uint64_t end = std::min(n, start + (uint64_t{1} << 30));
    uint32_t ok32 = 0, ones32 = 0, twos32 = 0;
    for (uint64_t i = start; i < end; ++i) {
      const uint32_t is1 = v[i] == 1.0f, is2 = v[i] == 2.0f;
      ok32 += (v[i] == 0.0f) | is1 | is2;
      ones32 += is1;
      twos32 += is2;
    }
    ok += ok32;
    ones += ones32;
    twos += twos32;
  }
  if (ok == n) return static_cast<double>(ones + 2 * twos);
  double sum = 0.0;
  for (uint64_t i = 0; i < n; ++i) sum = sum + static_cast<double>(v[i]);
  return sum;
}

template <Model M>
void recode_row(float* v, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) v[i] = recode(M, v[i]);
}

// Filters, recodes and centres one decoded row of n values in place.
// False: the row is dropped. On success `a`, `b` are the (possibly
// exchanged) alleles and `maf` the row's maf value.
bool prepare_row(float* v, uint64_t n, std::string& a, std::string& b, const RowSettings& rs, float& maf) {
  if (!gf::qc_filter_decoded_row(std::span<float>(v, n), a, b, true, rs.model != Model::Add, rs.maf_threshold,
                                 rs.max_missing_rate, rs.het_threshold))
    return false;
  if (rs.snps_only && !(is_acgt(a) && is_acgt(b))) return false;
  switch (rs.model) {
    case Model::Add: break;
    case Model::Dom: recode_row<Model::Dom>(v, n); break;
    case Model::Rec: recode_row<Model::Rec>(v, n); break;
    case Model::Het: recode_row<Model::Het>(v, n); break;
  }
  const double mean = row_sum(v, n) / static_cast<double>(n);
  const float mf = static_cast<float>(mean);
  for (uint64_t i = 0; i < n; ++i) v[i] = v[i] - mf;
  maf = static_cast<float>(rs.model == Model::Add ? mean / 2.0 : mean);
  return true;
}

// Counts of the codes 00, 01 (missing), 10 and 11 of a row over the selected
// samples (sel empty: the first n samples in order).
void row_code_counts(std::span<const uint8_t> bytes, uint64_t n, const std::vector<uint64_t>* sel, uint64_t cnt[4]) {
  if (!sel) {
    const gf::BedCodeCounts c = gf::count_bed_row_codes(bytes, n);
    cnt[1] = c.n_missing;
    cnt[2] = c.n_het;
    cnt[3] = c.n_hom_alt;
    cnt[0] = n - c.n_missing - c.n_het - c.n_hom_alt;
    return;
  }
  uint64_t c[4] = {0, 0, 0, 0};
  for (const uint64_t k : *sel) ++c[bedmath::packed_code(bytes.data(), k)];
  for (int i = 0; i < 4; ++i) cnt[i] = c[i];
}

// prepare_row for a row whose decoded values are the code dosages: the
// values per code after the quality filter (fill and flip), the recoding and
// the centring, computed from the code counts in the same float and double
// steps, so that val[code] equals every prepared value of that code. Rows
// whose centring mean needs the running sum (a fill value other than 0, 1, 2)
// read their codes once more in sample order.
bool prepare_codes(std::span<const uint8_t> bytes, uint64_t n, const std::vector<uint64_t>* sel, std::string& a,
                   std::string& b, const RowSettings& rs, double val[4], float& maf) {
  uint64_t cnt[4];
  row_code_counts(bytes, n, sel, cnt);
  // Quality filter, as qc_filter_decoded_row on values {0, missing, 1, 2}.
  bedmath::CodeValueTableF32 v = bedmath::raw_dosage_table_f32(false);
  {
    const bool het_filter = rs.model != Model::Add;
    const uint64_t obs = n - cnt[1];
    const uint64_t het = het_filter ? cnt[2] : 0;
    double sum = static_cast<double>(cnt[2] + 2 * cnt[3]);
    const double missing_rate = 1.0 - static_cast<double>(obs) / static_cast<double>(n);
    if (missing_rate > static_cast<double>(rs.max_missing_rate)) return false;
    if (obs == 0) {
      if (!(static_cast<double>(rs.maf_threshold) <= 0.0)) return false;
      for (float& x : v) x = 0.0f;
    } else {
      if (het_filter) {
        const double rate = static_cast<double>(het) / static_cast<double>(obs);
        const double h = static_cast<double>(rs.het_threshold);
        if (rate < h || rate > 1.0 - h) return false;
      }
      const double two_obs = 2.0 * static_cast<double>(obs);
      double p = sum / two_obs;
      if (p > 0.5) {
        for (int c : {0, 2, 3}) v[c] = 2.0f - v[c];
        std::swap(a, b);
        sum = two_obs - sum;
        p = sum / two_obs;
      }
      const double mf = std::min(p, 1.0 - p);
      if (!(mf >= static_cast<double>(rs.maf_threshold))) return false;
      v[1] = static_cast<float>(sum / static_cast<double>(obs));
    }
  }
  if (rs.snps_only && !(is_acgt(a) && is_acgt(b))) return false;
  for (float& x : v) x = recode(rs.model, x);
  // Centring mean, as row_sum.
  bool counted = true;
  uint64_t ones = 0, twos = 0;
  for (int c = 0; c < 4; ++c) {
    if (cnt[c] == 0) continue;
    if (v[c] == 1.0f)
      ones += cnt[c];
    else if (v[c] == 2.0f)
      twos += cnt[c];
    else if (v[c] != 0.0f)
      counted = false;
  }
  double sum = 0.0;
  if (counted) {
    sum = static_cast<double>(ones + 2 * twos);
  } else {
    const double dv[4] = {v[0], v[1], v[2], v[3]};
    if (!sel) {
      for (uint64_t i = 0; i < n; ++i) sum = sum + dv[bedmath::packed_code(bytes.data(), i)];
    } else {
      for (const uint64_t k : *sel) sum = sum + dv[bedmath::packed_code(bytes.data(), k)];
    }
  }
  const double mean = sum / static_cast<double>(n);
  const float mf = static_cast<float>(mean);
  for (int c = 0; c < 4; ++c) val[c] = static_cast<double>(v[c] - mf);
  maf = static_cast<float>(rs.model == Model::Add ? mean / 2.0 : mean);
  return true;
}

// The range checks of the options (ValueError; a NaN threshold is refused
// like an out-of-range one) and the genetic model.
Model check_stream_options(const StreamBedOptions& opt) {
  if (opt.chunk_size == 0) fail(ErrKind::Value, "chunk_size must be > 0");
  gf::check_quality_thresholds(
      {.maf = opt.maf_threshold, .max_missing = opt.max_missing_rate, .het = opt.het_threshold});
  const Model model = parse_model(opt.genetic_model);
  if (opt.mmap_window_mb && *opt.mmap_window_mb == 0) fail(ErrKind::Value, "mmap_window_mb must be > 0");
  return model;
}

// One chunk at a time: chunk slot j holds marker r0 + j, read, filtered,
// prepared and tested; the buffers are reused across chunks. Rows of a
// whole-file mapping go to the tests as their packed bytes, each with its
// four prepared values; rows of a windowed source are decoded to floats and
// prepared value by value.
class ChunkScan {
 public:
  ChunkScan(const GlmDesign& d, gf::BedSource& src, const SampleSelection& sel, const RowSettings& rs,
            uint64_t chunk_size)
      : d_(d),
        src_(src),
        sel_(sel),
        rs_(rs),
        n_(sel.size()),
        cap_(std::min<uint64_t>(chunk_size, std::max<uint64_t>(src.n_snps, 1))),
        packed_rows_(!src.windowed),
        group_width_(glm_group_width(d.q0)),
        values_(packed_rows_ ? nullptr : new float[cap_ * n_]),
        row_bytes_(packed_rows_ ? cap_ : 0),
        row_vals_(packed_rows_ ? cap_ : 0),
        chrom_(cap_),
        al_a_(cap_),
        al_b_(cap_),
        pos_(cap_),
        mafs_(cap_),
        keep_(cap_),
        res_(4 * cap_) {
    kept_.reserve(cap_);
  }

  // Markers [r0, r0 + L) into slots [0, L); the kept slots end in kept().
  void run(uint64_t r0, uint64_t L) {
    if (packed_rows_)
      prepare_and_test_packed(r0, L);
    else
      for (uint64_t j = 0; j < L; ++j) read_next(j);
    kept_.clear();
    for (uint64_t j = 0; j < L; ++j)
      if (keep_[j]) kept_.push_back(j);
    if (!packed_rows_ && !kept_.empty()) test_floats();
  }

  const std::vector<uint64_t>& kept() const { return kept_; }

  // The table rows of the kept slots.
  assoc::AssocTsvBlock format(Model model, assoc::AssocTsvBlockFormatter& formatter) const {
    return formatter.format(kept_.size(), [&](std::string& out, size_t k) {
      const uint64_t j = kept_[k];
      const double* rr = res_.data() + 4 * j;
      if (model == Model::Add) {
        assoc::append_assoc_row(out, chrom_[j], pos_[j], al_a_[j], al_b_[j], mafs_[j], rr[0], rr[1], rr[2], &rr[3]);
      } else {
        thread_local std::string col0, col1;
        allele_columns(model, al_a_[j], al_b_[j], col0, col1);
        assoc::append_assoc_row(out, chrom_[j], pos_[j], col0, col1, mafs_[j], rr[0], rr[1], rr[2], &rr[3]);
      }
    });
  }

 private:
  // Marker `row` into slot j: its bytes and prepared values.
  void read_packed(uint64_t row, size_t j) {
    std::span<const uint8_t> bytes = src_.mapped_row(row);
    if (bytes.empty()) fail(ErrKind::Runtime, "BED row " + std::to_string(row) + " is not mapped");
    const SiteRecord& site = src_.sites[row];
    al_a_[j] = site.ref_allele;
    al_b_[j] = site.alt_allele;
    row_bytes_[j] = bytes.data();
    const std::vector<uint64_t>* list = sel_.whole ? nullptr : &sel_.indices;
    keep_[j] = prepare_codes(bytes, n_, list, al_a_[j], al_b_[j], rs_, row_vals_[j].data(), mafs_[j]);
    if (keep_[j]) {
      chrom_[j] = site.chrom;
      pos_[j] = site.pos;
    }
  }

  // The next row of a windowed source into slot j, prepared.
  void read_next(size_t j) {
    std::optional<gf::BedRowF32> r =
        sel_.whole ? gf::next_bed_row_f32(src_) : gf::next_bed_row_subset_f32(src_, sel_.indices);
    if (!r) fail(ErrKind::Runtime, "BED row " + std::to_string(src_.cursor) + " could not be read");
    float* out = values_.get() + j * n_;
    std::copy(r->values.begin(), r->values.begin() + static_cast<int64_t>(n_), out);
    al_a_[j] = std::move(r->site.ref_allele);
    al_b_[j] = std::move(r->site.alt_allele);
    keep_[j] = prepare_row(out, n_, al_a_[j], al_b_[j], rs_, mafs_[j]);
    if (keep_[j]) {
      chrom_[j] = std::move(r->site.chrom);
      pos_[j] = r->site.pos;
    }
  }

  // Prepares slots [0, L) and tests the kept rows in the same pass: each
  // task walks a run of consecutive markers and tests its kept rows in
  // groups of the kernel's width as they come, so a row's bytes are still in
  // cache when its test reads them (the last rows of a run that fill no
  // group are tested one at a time).
  void prepare_and_test_packed(uint64_t r0, uint64_t L) {
    constexpr uint64_t kRunRows = 64;
    const size_t q0 = d_.q0, group_width = group_width_;
    const uint64_t runs = (L + kRunRows - 1) / kRunRows;
    tbb::parallel_for(tbb::blocked_range<uint64_t>(0, runs, 1), [&](const tbb::blocked_range<uint64_t>& br) {
      GlmScratch s = glm_scratch_init(q0);
      uint64_t pending[8];
      size_t n_pending = 0;
      auto test_one = [&](uint64_t j) {
        glm_packed_table_marker_test(d_, row_bytes_[j], sel_, row_vals_[j].data(), s, GlmRowLayout::SnpWithLrt,
                                     res_.data() + 4 * j);
      };
      const uint64_t end = std::min(L, br.end() * kRunRows);
      for (uint64_t j = br.begin() * kRunRows; j < end; ++j) {
        read_packed(r0 + j, j);
        if (!keep_[j]) continue;
        if (group_width == 1) {
          test_one(j);
          continue;
        }
        pending[n_pending++] = j;
        if (n_pending < group_width) continue;
        const uint8_t* rp[8];
        double vals[8][4];
        double* outs[8];
        for (size_t l = 0; l < group_width; ++l) {
          rp[l] = row_bytes_[pending[l]];
          for (size_t c = 0; c < 4; ++c) vals[l][c] = row_vals_[pending[l]][c];
          outs[l] = res_.data() + 4 * pending[l];
        }
        glm_packed_table_marker_test_group(d_, group_width, rp, sel_, vals, s, GlmRowLayout::SnpWithLrt, outs);
        n_pending = 0;
      }
      for (size_t l = 0; l < n_pending; ++l) test_one(pending[l]);
    });
  }

  // Tests the kept prepared float rows; results go to slot kept_[k].
  void test_floats() {
    auto row_ptr = [&](size_t k) { return values_.get() + kept_[k] * n_; };
    parallel_row_groups(
        0, kept_.size(), d_.q0,
        [&](size_t k, size_t w, GlmScratch& s) {
          const float* rp[8];
          double* outs[8];
          for (size_t l = 0; l < w; ++l) {
            rp[l] = row_ptr(k + l);
            outs[l] = res_.data() + 4 * kept_[k + l];
          }
          glm_marker_test_group_f32(d_, w, rp, 1, s, GlmRowLayout::SnpWithLrt, outs);
        },
        [&](size_t k, GlmScratch& s) {
          glm_marker_test_f32(d_, row_ptr(k), 1, s, GlmRowLayout::SnpWithLrt, res_.data() + 4 * kept_[k]);
        });
  }

  const GlmDesign& d_;
  gf::BedSource& src_;
  const SampleSelection& sel_;
  const RowSettings rs_;
  const uint64_t n_, cap_;
  const bool packed_rows_;
  const size_t group_width_;
  std::unique_ptr<float[]> values_;  // prepared float rows; every slot is written before it is read
  std::vector<const uint8_t*> row_bytes_;
  std::vector<std::array<double, 4>> row_vals_;
  std::vector<std::string> chrom_, al_a_, al_b_;
  std::vector<int32_t> pos_;
  std::vector<float> mafs_;
  std::vector<uint8_t> keep_;
  std::vector<uint64_t> kept_;
  std::vector<double> res_;
};

}  // namespace

std::tuple<uint64_t, uint64_t> lm_stream_bed_to_tsv_run(const StreamBedIn& in) {
  const auto& prefix = in.prefix;
  const auto& y = in.y;
  const auto& x = in.x;
  const auto& ixx = in.ixx;
  const auto& out_tsv = in.out_tsv;
  const Callable progress = in.progress_callback;
  const StreamBedOptions& opt = in;
  refuse_output_over_inputs("out_tsv", out_tsv, InputFiles().plink_fileset(gf::cut_plink_suffix(text::trim(prefix))));
  const Model model = check_stream_options(opt);
  std::span<const double> ys = contiguous_y(y);
  const uint64_t n = ys.size();
  if (static_cast<uint64_t>(x.shape[0]) != n) fail(ErrKind::Runtime, "X.n_rows must equal len(y)");
  const size_t q0 = static_cast<size_t>(x.shape[1]);
  check_n_vs_q0(n, q0);
  std::vector<double> xr = x.to_vector();
  std::vector<double> ixx_v = resolve_ixx(ixx, xr, n, q0);

  // Set-up.
  const GlmDesign d = glm_design(ys, std::move(xr), std::move(ixx_v), q0);
  const std::string stem = gf::cut_plink_suffix(text::trim(prefix));
  gf::BedSource src =
      opt.mmap_window_mb ? gf::open_bed_source_windowed(stem, *opt.mmap_window_mb) : gf::open_bed_source(stem);
  const SampleSelection sel = gf::select_samples(src.sample_ids, opt.sample_ids, std::nullopt);
  if (sel.indices.size() != n)
    fail(ErrKind::Runtime, "sample_ids length mismatch: selected n=" + std::to_string(sel.indices.size()) +
                               " but len(y)=" + std::to_string(n));
  Parallel pool(opt.threads);
  const uint64_t every = opt.progress_every ? opt.progress_every : opt.chunk_size;
  const uint64_t M = src.n_snps;
  const RowSettings rs{model, opt.maf_threshold, opt.max_missing_rate, opt.het_threshold, opt.snps_only};
  ChunkScan chunks(d, src, sel, rs, opt.chunk_size);
  assoc::AssocTsvBlockFormatter formatter;

  uint64_t written = 0, P = 0;
  assoc::run_assoc_tsv_producer(out_tsv, assoc::AssocTsvHeader::WithPlrt, assoc::kAssocTsvBuffer64M,
                                [&](assoc::AssocTsvWriterHandle& h) {
    pool.run([&] {
      uint64_t r = 0, threshold = every;
      while (r < M) {
        const uint64_t L = std::min(opt.chunk_size, M - r);
        P += L;
        if (progress && P >= threshold) {
          while (threshold <= P) threshold += every;
          progress_point(progress, std::min(P, M), M);
        }
        chunks.run(r, L);
        r += L;
        if (chunks.kept().empty()) continue;
        h.send_block(chunks.format(model, formatter));
        written += chunks.kept().size();
      }
      if (progress) progress_point(progress, std::min(P, M), M);
    });
    // The table is complete: the writer flushes it while the mapping and the
    // site list are released here.
    h.close();
    { gf::BedSource done = std::move(src); }
  });
  return {written, P};
}

}  // namespace kp::glm
