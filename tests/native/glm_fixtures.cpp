// Test-only entries over the association-table writer: blocks of given
// bytes through the writer thread with a chosen buffer size and header,
// with an optional producer failure; the table's number forms of many values
// at once. Registered in the test module's table.
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/text/text.hpp"
#include "py/bind.hpp"
#include "py/stats/packed/packed_py.hpp"
#include "io/gwasio/assoc_tsv.hpp"
#include "stats/glm/glm_scan.hpp"
#include "stats/glm/glm_scan_util.hpp"

namespace kp::py::glmfix {
namespace {

// Sends `blocks` in order; with fail_after = k, the producer fails with
// "producer stopped" after sending k blocks. Returns the number of blocks sent.
uint64_t write_blocks(const std::string& path, const std::vector<Bytes>& blocks, uint64_t buffer_bytes, bool plrt,
                      std::optional<uint64_t> fail_after) {
  uint64_t sent = 0;
  assoc::run_assoc_tsv_producer(
      path, plrt ? assoc::AssocTsvHeader::WithPlrt : assoc::AssocTsvHeader::WithoutPlrt,
      static_cast<size_t>(buffer_bytes), [&](assoc::AssocTsvWriterHandle& h) {
        for (const Bytes& b : blocks) {
          if (fail_after && sent == *fail_after) fail("producer stopped");
          assoc::AssocTsvBlock block;
          block.text.assign(reinterpret_cast<const char*>(b.data.data()), b.data.size());
          h.send_block(std::move(block));
          ++sent;
        }
        if (fail_after && sent == *fail_after) fail("producer stopped");
      });
  return sent;
}

// One formatted row (9 columns when plrt is given).
std::string format_row(const std::string& chrom, int64_t pos, const std::string& a0, const std::string& a1,
                       double maf, double beta, double se, double pwald, std::optional<double> plrt) {
  std::string out;
  assoc::append_assoc_row(out, chrom, pos, a0, a1, static_cast<float>(maf), beta, se, pwald,
                          plrt ? &*plrt : nullptr);
  return out;
}

// The table text of every value ("fixed4" or "exp4"), one per line.
std::string format_numbers(const std::string& form, ArrayRef<double, 1> values) {
  const bool fixed = form == "fixed4";
  if (!fixed && form != "exp4") fail("unknown form");
  std::string out;
  for (const double v : values.to_vector()) {
    if (fixed)
      text::append_fixed4(out, v);
    else
      text::append_exp4(out, v);
    out.push_back('\n');
  }
  return out;
}

const auto kNumbers = function(sig("glmfix_format_numbers", arg<std::string>("form"),
                                   arg<ArrayRef<double, 1>>("values")),
                               format_numbers);

const auto kWrite = function(sig("glmfix_write_blocks", arg<std::string>("path"), arg<std::vector<Bytes>>("blocks"),
                                 arg<uint64_t>("buffer_bytes"), arg<bool>("plrt", true), opt<uint64_t>("fail_after")),
                             write_blocks);
const auto kRow = function(sig("glmfix_format_row", arg<std::string>("chrom"), arg<int64_t>("pos"),
                               arg<std::string>("allele0"), arg<std::string>("allele1"), arg<double>("maf"),
                               arg<double>("beta"), arg<double>("se"), arg<double>("pwald"), opt<double>("plrt")),
                           format_row)
                      .hold_gil();

// The dense and packed scans with the grouped sample pass held at most at
// vector level `level` (0 portable, 1 AVX2, 2 AVX-512F).
struct LevelCap {
  int old;
  explicit LevelCap(int level) : old(glm::glm_vector_level_cap(level)) {}
  ~LevelCap() { glm::glm_vector_level_cap(old); }
};

template <class S>
auto model_args() {
  return group(arg<&S::y>("y"), arg<&S::x>("x"), arg<&S::ixx>("ixx"));
}

struct DenseIn : glm::DenseScanIn {
  bool full{false};
  int64_t level{0};
};
const auto kPortableDense = function(
    sig<DenseIn>("glmfix_glmf32_portable", model_args<DenseIn>(), arg<&DenseIn::g>("g"), KP_DEF(DenseIn, full),
                 KP_DEF(DenseIn, level), KP_FIXED(DenseIn, step), KP_FIXED(DenseIn, threads)),
    [](const DenseIn& in) {
      LevelCap guard(static_cast<int>(in.level));
      return glm::glmf32_run(in, in.full ? glm::GlmRowLayout::AllCoefficients : glm::GlmRowLayout::SnpAndPvalues);
    });

struct PackedIn : glm::PackedScanIn {
  bool assoc{false};
  int64_t level{0};
};
const auto kPortablePacked = function(
    sig<PackedIn>("glmfix_glmf32_packed_portable", model_args<PackedIn>(), packed_group<PackedIn>(),
                  opt<&PackedIn::sample_indices>("sample_indices"), KP_DEF(PackedIn, assoc), KP_DEF(PackedIn, level),
                  KP_FIXED(PackedIn, step), KP_FIXED(PackedIn, threads), no_progress_group<PackedIn>()),
    [](const PackedIn& in) {
      LevelCap guard(static_cast<int>(in.level));
      return glm::glmf32_packed_run(in, in.assoc ? glm::GlmRowLayout::SnpWithLrt : glm::GlmRowLayout::SnpAndPvalues);
    });

// The streamed fileset scan with the grouped sample pass held at most at
// vector level `level`; returns (rows written, markers).
struct StreamIn : glm::StreamBedIn {
  int64_t level{0};
};
using S = StreamIn;
const auto kPortableStream = function(
    sig<S>("glmfix_lm_stream_portable", arg<&S::prefix>("prefix"), arg<&S::y>("y"), arg<&S::x>("x"),
           arg<&S::out_tsv>("out_tsv"), KP_DEF(S, genetic_model), KP_OPT(S, sample_ids), KP_DEF(S, chunk_size),
           KP_DEF(S, level), KP_FIXED(S, ixx), KP_FIXED(S, maf_threshold), KP_FIXED(S, max_missing_rate),
           KP_FIXED(S, het_threshold), KP_FIXED(S, snps_only), KP_FIXED(S, threads), KP_FIXED(S, progress_every),
           KP_FIXED(S, mmap_window_mb), KP_FIXED(S, progress_callback)),
    [](const S& in) {
      LevelCap guard(static_cast<int>(in.level));
      return glm::lm_stream_bed_to_tsv_run(in);
    });

// The packed marker test rows (q0 + 3 values: beta, se, covariate p-values,
// marker p-value) of every row of `packed`, on one thread: route "run" hands
// runs of `run` rows with `block` samples per block (0: the default) to the
// blocked run at vector level at most `level`; route "one" tests each row on
// its own.
OwnedArray<double> packed_run(ArrayRef<double, 1> y, ArrayRef<double, 2> x, ArrayRef<double, 2> ixx,
                              ArrayRef<uint8_t, 2> packed, uint64_t n_samples, ArrayRef<bool, 1> row_flip,
                              ArrayRef<float, 1> row_maf, std::optional<ArrayRef<int64_t, 1>> sample_indices,
                              const std::string& route, int64_t level, uint64_t block, uint64_t run) {
  LevelCap guard(static_cast<int>(level));
  const SampleSelection sel = sample_selection_from_array(sample_indices, n_samples, "sample_indices");
  const size_t q0 = static_cast<size_t>(x.shape[1]);
  const glm::GlmDesign d = glm::glm_design(y.span(), x.to_vector(), ixx.to_vector(), q0);
  const Contig<uint8_t, 2> rows(packed);
  const size_t m = static_cast<size_t>(packed.shape[0]), width = q0 + 3;
  OwnedArray<double> out = OwnedArray<double>::uninit({static_cast<int64_t>(m), static_cast<int64_t>(width)});
  for (size_t i = 0; i < m * width; ++i) out[i] = std::nan("");
  glm::GlmScratch s = glm::glm_scratch_init(q0);
  std::vector<const uint8_t*> rp(m);
  std::vector<std::array<double, 4>> val(m);
  std::vector<double*> outs(m);
  for (size_t r = 0; r < m; ++r) {
    rp[r] = rows.row(static_cast<int64_t>(r)).data();
    const auto t = glm::glm_packed_dosage_table(row_flip.span()[r], row_maf.span()[r]);
    std::copy(t.begin(), t.end(), val[r].begin());
    outs[r] = out.data() + r * width;
  }
  if (route == "one") {
    for (size_t r = 0; r < m; ++r)
      glm::glm_packed_table_marker_test(d, rp[r], sel, val[r].data(), s, glm::GlmRowLayout::SnpAndPvalues, outs[r]);
  } else if (route == "run") {
    const size_t step = std::max<uint64_t>(run, 1);
    for (size_t r = 0; r < m; r += step) {
      const size_t count = std::min(step, m - r);
      std::vector<double> v(4 * count);
      for (size_t k = 0; k < count; ++k) std::copy(val[r + k].begin(), val[r + k].end(), v.begin() + 4 * k);
      glm::glm_packed_table_marker_test_run(d, count, rp.data() + r, sel,
                                            reinterpret_cast<const double(*)[4]>(v.data()), s,
                                            glm::GlmRowLayout::SnpAndPvalues, outs.data() + r,
                                            static_cast<size_t>(block));
    }
  } else {
    fail("unknown route");
  }
  return out;
}

const auto kPackedRun = function(
    sig("glmfix_packed_run", arg<ArrayRef<double, 1>>("y"), arg<ArrayRef<double, 2>>("x"),
        arg<ArrayRef<double, 2>>("ixx"), arg<ArrayRef<uint8_t, 2>>("packed"), arg<uint64_t>("n_samples"),
        arg<ArrayRef<bool, 1>>("row_flip"), arg<ArrayRef<float, 1>>("row_maf"),
        opt<ArrayRef<int64_t, 1>>("sample_indices"), arg<std::string>("route", "run"), arg<int64_t>("level", 3),
        arg<uint64_t>("block", 0), arg<uint64_t>("run", 256)),
    packed_run);

// student_t_pvalues(df, t) of all values at once, with the continued
// fractions at vector level at most `level`.
OwnedArray<double> student_t(int64_t df, ArrayRef<double, 1> t, int64_t level) {
  LevelCap guard(static_cast<int>(level));
  const std::vector<double> tv = t.to_vector();
  OwnedArray<double> out = OwnedArray<double>::uninit({static_cast<int64_t>(tv.size())});
  glm::student_t_pvalues(static_cast<int32_t>(df), tv.data(), out.data(), tv.size());
  return out;
}

const auto kStudentT = function(sig("glmfix_student_t_pvalues", arg<int64_t>("df"), arg<ArrayRef<double, 1>>("t"),
                                    arg<int64_t>("level", 3)),
                                student_t);

// student_t_pvalues_each: value k with df[k], at vector level at most `level`.
OwnedArray<double> student_t_each(ArrayRef<int64_t, 1> df, ArrayRef<double, 1> t, int64_t level) {
  LevelCap guard(static_cast<int>(level));
  const std::vector<double> tv = t.to_vector();
  const std::vector<int64_t> dv = df.to_vector();
  if (dv.size() != tv.size()) fail(ErrKind::Value, "df and t differ in length");
  std::vector<int32_t> d32(dv.begin(), dv.end());
  OwnedArray<double> out = OwnedArray<double>::uninit({static_cast<int64_t>(tv.size())});
  std::vector<double*> dst(tv.size());
  for (size_t k = 0; k < tv.size(); ++k) dst[k] = out.data() + k;
  glm::student_t_pvalues_each(tv.size(), d32.data(), tv.data(), dst.data());
  return out;
}

const auto kStudentTEach = function(sig("glmfix_student_t_pvalues_each", arg<ArrayRef<int64_t, 1>>("df"),
                                        arg<ArrayRef<double, 1>>("t"), arg<int64_t>("level", 3)),
                                    student_t_each);

// incomplete_beta_cf_each of (a[k], b[k], x[k]), at vector level at most `level`.
OwnedArray<double> beta_cf_each(ArrayRef<double, 1> a, ArrayRef<double, 1> b, ArrayRef<double, 1> x,
                                int64_t level) {
  LevelCap guard(static_cast<int>(level));
  const std::vector<double> av = a.to_vector(), bv = b.to_vector(), xv = x.to_vector();
  if (bv.size() != av.size() || xv.size() != av.size()) fail(ErrKind::Value, "a, b and x differ in length");
  OwnedArray<double> out = OwnedArray<double>::uninit({static_cast<int64_t>(av.size())});
  glm::incomplete_beta_cf_each(av.size(), av.data(), bv.data(), xv.data(), out.data());
  return out;
}

const auto kBetaCfEach = function(sig("glmfix_beta_cf_each", arg<ArrayRef<double, 1>>("a"),
                                      arg<ArrayRef<double, 1>>("b"), arg<ArrayRef<double, 1>>("x"),
                                      arg<int64_t>("level", 3)),
                                  beta_cf_each);

}  // namespace

KP_EXPORT_FUNCTION(glmfix_beta_cf_each, kBetaCfEach);
KP_EXPORT_FUNCTION(glmfix_student_t_pvalues, kStudentT);
KP_EXPORT_FUNCTION(glmfix_student_t_pvalues_each, kStudentTEach);
KP_EXPORT_FUNCTION(glmfix_packed_run, kPackedRun);
KP_EXPORT_FUNCTION(glmfix_lm_stream_portable, kPortableStream);
KP_EXPORT_FUNCTION(glmfix_glmf32_portable, kPortableDense);
KP_EXPORT_FUNCTION(glmfix_glmf32_packed_portable, kPortablePacked);
KP_EXPORT_FUNCTION(glmfix_write_blocks, kWrite);
KP_EXPORT_FUNCTION(glmfix_format_row, kRow);
KP_EXPORT_FUNCTION(glmfix_format_numbers, kNumbers);

}  // namespace kp::py::glmfix
