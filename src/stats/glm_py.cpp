// Python entries of the fixed-effect association scans.
#include "py/bind.hpp"
#include "stats/glm_scan.hpp"

namespace kp::py {
namespace {

using glm::GlmRowLayout;

// Binds glmf32 with defaults step 10000 and threads 0, then forwards every argument unchanged to
// glmf32_run. The last argument, GlmRowLayout::SnpAndPvalues, decides the output columns, which is
// why this entry yields q0 + 3 columns per marker.
const auto kGlmf32 =
    function(sig("glmf32", arg<ArrayRef<double, 1>>("y"), arg<ArrayRef<double, 2>>("x"),
                 arg<ArrayRef<double, 2>>("ixx"), arg<ArrayRef<float, 2>>("g"), arg<uint64_t>("step", 10000),
                 arg<uint64_t>("threads", 0)),
             [](ArrayRef<double, 1> y, ArrayRef<double, 2> x, ArrayRef<double, 2> ixx, ArrayRef<float, 2> g,
                uint64_t step, uint64_t threads) {
               return glm::glmf32_run(y, x, ixx, g, step, threads, GlmRowLayout::SnpAndPvalues);
             })
        .with_prose(
            "Fast GLM interface:\ny: (n,) float64\nX: (n, q0) float64\nixx: (q0, q0) float64\nG: (m, n) float32 "
            "(marker rows)\n\nReturns: (m, q0 + 3) float64\n  col0: beta_snp\n  col1: se_snp\n  col2..: p-values for "
            "coefficients (q0 covariates + snp)");

// Takes the same signature and defaults as glmf32 and calls the same glmf32_run. The only
// difference is the row layout, so a change to the shared arguments has to be made in both entries
// to keep them in step.
const auto kGlmf32Full =
    function(sig("glmf32_full", arg<ArrayRef<double, 1>>("y"), arg<ArrayRef<double, 2>>("x"),
                 arg<ArrayRef<double, 2>>("ixx"), arg<ArrayRef<float, 2>>("g"), arg<uint64_t>("step", 10000),
                 arg<uint64_t>("threads", 0)),
             [](ArrayRef<double, 1> y, ArrayRef<double, 2> x, ArrayRef<double, 2> ixx, ArrayRef<float, 2> g,
                uint64_t step, uint64_t threads) {
               // AllCoefficients makes glmf32_run write a beta, se and p triple for each of the q0
               // covariates and the marker. This gives 3 * (q0 + 1) columns instead of q0 + 3.
               return glm::glmf32_run(y, x, ixx, g, step, threads, GlmRowLayout::AllCoefficients);
             })
        .with_prose(
            "Full GLM interface (returns beta/se/p for all coefficients).\n\nReturns: (m, 3 * (q0 + 1)) float64\n  "
            "For each coefficient j (0..q0 covariates, q0 is SNP):\n    col[3*j+0] = beta_j\n    col[3*j+1] = se_j\n "
            "   col[3*j+2] = p_j");

// Needs only y and x, and is the only entry here marked hold_gil, so its body runs without the
// lock being released. Its result is presumably the ixx that the other entries take.
const auto kGlmIxx = function(sig("glm_ixx_from_x_qr", arg<ArrayRef<double, 1>>("y"), arg<ArrayRef<double, 2>>("x")),
                              [](ArrayRef<double, 1> y, ArrayRef<double, 2> x) {
                                return glm::glm_ixx_from_x_qr_body(y, x);
                              })
                         .hold_gil();

// Packed rows carry no sample count of their own, so n_samples is passed alongside them. row_flip
// and row_maf give one value per packed row. sample_indices is optional. A default Callable and
// progress interval 0 are hard-wired, matching what the assoc entry gets when the caller omits
// both.
const auto kGlmf32Packed = function(
    sig("glmf32_packed", arg<ArrayRef<double, 1>>("y"), arg<ArrayRef<double, 2>>("x"),
        arg<ArrayRef<double, 2>>("ixx"), arg<ArrayRef<uint8_t, 2>>("packed"), arg<uint64_t>("n_samples"),
        arg<ArrayRef<bool, 1>>("row_flip"), arg<ArrayRef<float, 1>>("row_maf"),
        opt<ArrayRef<int64_t, 1>>("sample_indices"), arg<uint64_t>("step", 10000), arg<uint64_t>("threads", 0)),
    [](ArrayRef<double, 1> y, ArrayRef<double, 2> x, ArrayRef<double, 2> ixx, ArrayRef<uint8_t, 2> packed,
       uint64_t n_samples, ArrayRef<bool, 1> row_flip, ArrayRef<float, 1> row_maf,
       std::optional<ArrayRef<int64_t, 1>> sample_indices, uint64_t step, uint64_t threads) {
      // Uses the same run function as glmf32_packed_assoc but with the SnpAndPvalues layout, so
      // this entry's output has the same column shape as glmf32.
      return glm::glmf32_packed_run(y, x, ixx, packed, n_samples, row_flip, row_maf, sample_indices, step, threads,
                                    GlmRowLayout::SnpAndPvalues, Callable{}, 0);
    });

// Takes glmf32_packed's arguments plus an optional progress callback and its interval. Because
// progress_every defaults to 0, progress behaves as in glmf32_packed unless the caller sets it.
const auto kGlmf32PackedAssoc = function(
    sig("glmf32_packed_assoc", arg<ArrayRef<double, 1>>("y"), arg<ArrayRef<double, 2>>("x"),
        arg<ArrayRef<double, 2>>("ixx"), arg<ArrayRef<uint8_t, 2>>("packed"), arg<uint64_t>("n_samples"),
        arg<ArrayRef<bool, 1>>("row_flip"), arg<ArrayRef<float, 1>>("row_maf"),
        opt<ArrayRef<int64_t, 1>>("sample_indices"), arg<uint64_t>("step", 10000), arg<uint64_t>("threads", 0),
        opt<Callable>("progress_callback"), arg<uint64_t>("progress_every", 0)),
    [](ArrayRef<double, 1> y, ArrayRef<double, 2> x, ArrayRef<double, 2> ixx, ArrayRef<uint8_t, 2> packed,
       uint64_t n_samples, ArrayRef<bool, 1> row_flip, ArrayRef<float, 1> row_maf,
       std::optional<ArrayRef<int64_t, 1>> sample_indices, uint64_t step, uint64_t threads, Callable cb,
       uint64_t every) {
      // SnpWithLrt is the only difference in layout from glmf32_packed. It is used by this entry
      // alone.
      return glm::glmf32_packed_run(y, x, ixx, packed, n_samples, row_flip, row_maf, sample_indices, step, threads,
                                    GlmRowLayout::SnpWithLrt, cb, every);
    });

// Unlike the in-memory entries, ixx is std::optional here, and row_indices can pick a subset of
// packed rows. chrom, pos, allele0 and allele1 supply the per-marker text that goes into the TSV
// at out_tsv.
const auto kGlmf32PackedAssocToTsv = function(
    sig("glmf32_packed_assoc_to_tsv", arg<ArrayRef<double, 1>>("y"), arg<ArrayRef<double, 2>>("x"),
        arg<std::optional<ArrayRef<double, 2>>>("ixx"), arg<ArrayRef<uint8_t, 2>>("packed"),
        arg<uint64_t>("n_samples"), arg<ArrayRef<bool, 1>>("row_flip"), arg<ArrayRef<float, 1>>("row_maf"),
        arg<std::vector<std::string>>("chrom"), arg<std::vector<int64_t>>("pos"),
        arg<std::vector<std::string>>("allele0"), arg<std::vector<std::string>>("allele1"),
        arg<std::string>("out_tsv"), opt<ArrayRef<int64_t, 1>>("sample_indices"),
        opt<ArrayRef<int64_t, 1>>("row_indices"), arg<uint64_t>("step", 10000), arg<uint64_t>("threads", 0),
        opt<Callable>("progress_callback"), arg<uint64_t>("progress_every", 0)),
    [](ArrayRef<double, 1> y, ArrayRef<double, 2> x, std::optional<ArrayRef<double, 2>> ixx,
       ArrayRef<uint8_t, 2> packed, uint64_t n_samples, ArrayRef<bool, 1> row_flip, ArrayRef<float, 1> row_maf,
       std::vector<std::string> chrom, std::vector<int64_t> pos, std::vector<std::string> allele0,
       std::vector<std::string> allele1, std::string out_tsv, std::optional<ArrayRef<int64_t, 1>> sample_indices,
       std::optional<ArrayRef<int64_t, 1>> row_indices, uint64_t step, uint64_t threads, Callable cb,
       uint64_t every) {
      // The lambda owns the string vectors by value and passes them on. The run function receives
      // every argument in signature order, with step and threads after the two index lists.
      return glm::glmf32_packed_assoc_to_tsv_run(y, x, ixx, packed, n_samples, row_flip, row_maf, chrom, pos,
                                                 allele0, allele1, out_tsv, sample_indices, row_indices, step,
                                                 threads, cb, every);
    });

// Streams a PLINK fileset named by prefix, rather than taking a packed array. The filter defaults,
// maf_threshold 0.0 and max_missing_rate 1.0, leave rows in. The fourth argument of het_threshold
// is the default as it is shown to Python.
const auto kLmStreamBedToTsv =
    function(sig("lm_stream_bed_to_tsv", arg<std::string>("prefix"), arg<ArrayRef<double, 1>>("y"),
                 arg<ArrayRef<double, 2>>("x"), arg<std::optional<ArrayRef<double, 2>>>("ixx"),
                 arg<std::string>("out_tsv"), opt<std::vector<std::string>>("sample_ids"),
                 arg<float>("maf_threshold", 0.0), arg<float>("max_missing_rate", 1.0),
                 arg<std::string>("genetic_model", "add"), arg<float>("het_threshold", 0.02, "0.02"),
                 arg<bool>("snps_only", false), arg<uint64_t>("chunk_size", 10000), arg<uint64_t>("threads", 0),
                 opt<Callable>("progress_callback"), arg<uint64_t>("progress_every", 0),
                 opt<uint64_t>("mmap_window_mb")),
             [](std::string prefix, ArrayRef<double, 1> y, ArrayRef<double, 2> x,
                std::optional<ArrayRef<double, 2>> ixx, std::string out_tsv,
                std::optional<std::vector<std::string>> sample_ids, float maf_threshold, float max_missing_rate,
                std::string genetic_model, float het_threshold, bool snps_only, uint64_t chunk_size, uint64_t threads,
                Callable cb, uint64_t every, std::optional<uint64_t> mmap_window_mb) {
               // Everything except prefix, y, x, ixx, out_tsv and the callback is collected into
               // StreamBedOptions. The lambda owns sample_ids and genetic_model by value, so they
               // are moved in rather than copied. chunk_size arrives here under that name, not as
               // step.
               glm::StreamBedOptions o;
               o.sample_ids = std::move(sample_ids);
               o.maf_threshold = maf_threshold;
               o.max_missing_rate = max_missing_rate;
               o.genetic_model = std::move(genetic_model);
               o.het_threshold = het_threshold;
               o.snps_only = snps_only;
               o.chunk_size = chunk_size;
               o.threads = threads;
               o.progress_every = every;
               o.mmap_window_mb = mmap_window_mb;
               // The callback is passed separately from the options struct. Only its interval,
               // progress_every, travels inside o.
               return glm::lm_stream_bed_to_tsv_run(prefix, y, x, ixx, out_tsv, o, cb);
             })
        .with_prose(
            "End-to-end LM streaming scan on PLINK BED:\nread BED chunk -> per-row filter/model/center -> parallel LM "
            "assoc -> write TSV");

}  // namespace

// Each of the seven function constants above is paired with one exported symbol, so a new entry
// needs both a constant and a line here.
KP_EXPORT_FUNCTION(fn_glmf32, kGlmf32);
KP_EXPORT_FUNCTION(fn_glmf32_full, kGlmf32Full);
KP_EXPORT_FUNCTION(fn_glm_ixx_from_x_qr, kGlmIxx);
KP_EXPORT_FUNCTION(fn_glmf32_packed, kGlmf32Packed);
KP_EXPORT_FUNCTION(fn_glmf32_packed_assoc, kGlmf32PackedAssoc);
KP_EXPORT_FUNCTION(fn_glmf32_packed_assoc_to_tsv, kGlmf32PackedAssocToTsv);
KP_EXPORT_FUNCTION(fn_lm_stream_bed_to_tsv, kLmStreamBedToTsv);

}  // namespace kp::py
