// Test-only entries over the genomic-prediction services that have no Python
// function of their own: the block decoders, the row statistics from
// frequencies, the conjugate-gradient solver on a dense matrix and the
// environment readers.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "math/pcg.hpp"
#include "py/bind.hpp"
#include "py/stats/gs/gs_native_py.hpp"
#include "stats/gs/gs_native.hpp"
#include "stats/gs/he.hpp"

namespace kp::py::gsfix {

namespace {

// With `samples` given, builds a selection of those indices out of `n` samples through
// make_sample_selection; without it, the selection covers all `n` samples. Every entry below that
// takes an optional `samples` list goes through here.
SampleSelection selection(const std::optional<std::vector<uint64_t>>& samples, uint64_t n) {
  return samples ? make_sample_selection(*samples, n) : whole_sample_selection(n);
}

}  // namespace

// Decodes packed rows into standardized float32 values, using the per-row flip, mean and inverse
// SD, into a new zero-filled array of `out_len` floats. Any position the decoder does not write
// reads as 0, and the default `out_len` of 0 gives an empty result.
const auto kDecodeStd = gs_function(
    sig("gs_decode_standardized_block", arg<ArrayRef<uint8_t, 2>>("packed"), arg<uint64_t>("n_samples"),
        arg<ArrayRef<bool, 1>>("row_flip"), arg<ArrayRef<float, 1>>("row_mean"), arg<ArrayRef<float, 1>>("row_inv_sd"),
        opt<std::vector<uint64_t>>("samples"), opt<std::vector<uint64_t>>("kept_rows"), arg<uint64_t>("row_start", 0),
        arg<uint64_t>("out_len", 0), arg<uint64_t>("threads", 0)),
    [](ArrayRef<uint8_t, 2> packed, uint64_t n, ArrayRef<bool, 1> flip, ArrayRef<float, 1> mean,
       ArrayRef<float, 1> inv, std::optional<std::vector<uint64_t>> samples,
       std::optional<std::vector<uint64_t>> kept, uint64_t row_start, uint64_t out_len, uint64_t threads) {
      const SampleSelection sel = selection(samples, n);
      gs::StandardizedRows rows;
      rows.packed = packed.span();
      rows.bytes_per_row = static_cast<uint64_t>(packed.dim(1));
      rows.n_samples = n;
      rows.row_flip = flip.span();
      rows.row_mean = mean.span();
      rows.row_inv_sd = inv.span();
      // Points into the lambda's own optional `kept`, which outlives the decode call below; when
      // no list is given the decoder sees a null pointer.
      rows.kept_rows = kept ? &*kept : nullptr;
      // The pool object is always built, but it is passed only when `threads` > 0; with the
      // default 0 the decoder receives a null pointer instead.
      const Parallel par(threads);
      auto out = OwnedArray<float>::zeros({static_cast<int64_t>(out_len)});
      // `row_start` and `out.span()` are passed as given, and every decode entry in this file uses
      // the shared packed-byte code table.
      gs::decode_standardized_packed_block_f32(rows, sel, row_start, out.span(), bedmath::packed_byte_code_table(),
                                               threads > 0 ? &par : nullptr);
      return out;
    });
KP_EXPORT_FUNCTION(gs_decode_standardized_block, kDecodeStd);

// Raw float64 decode of rows `row_start` to `row_end` with the given `stride`, written into a
// zero-filled array of `out_len` doubles; samples and threads follow the same pattern as the
// standardized entry above.
const auto kDecodeRaw = gs_function(
    sig("gs_decode_raw_block", arg<ArrayRef<uint8_t, 2>>("packed"), arg<uint64_t>("n_samples"),
        arg<ArrayRef<bool, 1>>("row_flip"), arg<ArrayRef<float, 1>>("row_maf"), opt<std::vector<uint64_t>>("samples"),
        arg<uint64_t>("row_start"), arg<uint64_t>("row_end"), arg<uint64_t>("stride"), arg<uint64_t>("out_len"),
        arg<uint64_t>("threads", 0)),
    [](ArrayRef<uint8_t, 2> packed, uint64_t n, ArrayRef<bool, 1> flip, ArrayRef<float, 1> maf,
       std::optional<std::vector<uint64_t>> samples, uint64_t row_start, uint64_t row_end, uint64_t stride,
       uint64_t out_len, uint64_t threads) {
      const SampleSelection sel = selection(samples, n);
      const Parallel par(threads);
      auto out = OwnedArray<double>::zeros({static_cast<int64_t>(out_len)});
      gs::decode_raw_block_f64(packed.span(), static_cast<uint64_t>(packed.dim(1)), n, flip.span(), maf.span(), sel,
                               bedmath::packed_byte_code_table(), row_start, row_end, stride, out.span(),
                               threads > 0 ? &par : nullptr);
      return out;
    });
KP_EXPORT_FUNCTION(gs_decode_raw_block, kDecodeRaw);

const auto kStandardize = gs_function(
    sig("gs_standardize_rows_from_maf", arg<ArrayRef<float, 1>>("row_maf"), arg<double>("std_eps", 1e-12)),
    [](ArrayRef<float, 1> maf, double eps) {
      // Row means and inverse SDs are derived from the allele frequencies alone, with `std_eps`
      // passed through; the result is (means, inverse SDs, n_effective).
      gs::RowStandardization s = gs::standardize_rows_from_maf(maf.span(), eps);
      return std::make_tuple(OwnedArray<float>::from_vector(s.row_mean), OwnedArray<float>::from_vector(s.row_inv_sd),
                             s.n_effective);
    });
KP_EXPORT_FUNCTION(gs_standardize_rows_from_maf, kStandardize);

// The solver on a dense float32 matrix A (A p in float64, rounded), with the
// inverse diagonal as preconditioner.
const auto kPcgDense = gs_function(
    sig("gs_pcg_dense", arg<ArrayRef<float, 2>>("a"), arg<ArrayRef<float, 1>>("b"), arg<uint64_t>("max_iter", 100),
        arg<double>("tol", 1e-6), opt<Callable>("progress_callback"), arg<uint64_t>("progress_every", 1),
        arg<uint64_t>("threads", 0)),
    [](ArrayRef<float, 2> a, ArrayRef<float, 1> b, uint64_t max_iter, double tol, Callable cb, uint64_t every,
       uint64_t threads) {
      // `a` is read row-major: element (i, j) sits at i * n + j.
      const std::span<const float> A = a.span();
      const size_t n = static_cast<size_t>(a.dim(0));
      // Both dimensions of `a` and the length of `b` must match, or the call fails before any work
      // starts.
      if (static_cast<size_t>(a.dim(1)) != n || b.size() != n) fail("a must be n x n and b of length n");
      std::vector<float> diag(n);
      // Jacobi preconditioner: for each i it holds the reciprocal of A's diagonal entry, computed
      // in float32.
      for (size_t i = 0; i < n; ++i) diag[i] = 1.0f / A[i * n + i];
      const Parallel par(threads);
      math::PcgProgress progress;
      progress.callback = cb;
      // A `progress_every` of 0 is raised to 1.
      progress.progress_every = std::max<uint64_t>(every, 1);
      // Matrix-vector product handed to the solver. Each call makes a new vector, sums each row in
      // float64 and rounds only the finished sum to float32. The cost is n * n multiplies per
      // call.
      auto apply = [&](std::span<const float> p) {
        std::vector<float> q(n);
        for (size_t i = 0; i < n; ++i) {
          double s = 0.0;
          for (size_t j = 0; j < n; ++j) s += static_cast<double>(A[i * n + j]) * p[j];
          q[i] = static_cast<float>(s);
        }
        return q;
      };
      // Runs the solver on `b` with `tol` and a fixed 1e-20 passed as the next argument; the pool
      // is used only when `threads` > 0.
      math::PcgOutcome o =
          math::pcg_solve(b.span(), max_iter, apply, diag, threads > 0 ? &par : nullptr, tol, 1e-20, progress);
      // Returns (solution, iterations, relative residual, converged flag).
      return std::make_tuple(OwnedArray<float>::from_vector(o.x), o.iterations, o.rel_residual, o.converged);
    });
KP_EXPORT_FUNCTION(gs_pcg_dense, kPcgDense);

// Exposes the solver's own dot product so tests can compare it with a reference sum.
const auto kDot = function(sig("gs_pcg_dot", arg<ArrayRef<float, 1>>("a"), arg<ArrayRef<float, 1>>("b")),
                           [](ArrayRef<float, 1> a, ArrayRef<float, 1> b) { return math::pcg_dot(a.span(), b.span()); });
KP_EXPORT_FUNCTION(gs_pcg_dot, kDot);

const auto kDotRow = function(
    sig("gs_dot_selected_row", arg<Bytes>("row"), arg<uint64_t>("n_samples"), opt<std::vector<uint64_t>>("samples"),
        arg<std::vector<double>>("table"), arg<ArrayRef<float, 1>>("u")),
    [](Bytes row, uint64_t n, std::optional<std::vector<uint64_t>> samples, std::vector<double> table,
       ArrayRef<float, 1> u) {
      // Requires exactly four table entries; they are narrowed to float32 before the dot product.
      if (table.size() != 4) fail("table holds four values");
      const SampleSelection sel = selection(samples, n);
      const bedmath::CodeValueTableF32 t = {static_cast<float>(table[0]), static_cast<float>(table[1]),
                                            static_cast<float>(table[2]), static_cast<float>(table[3])};
      // The float32 dot of one packed row, over the selected samples and against `u`, is widened
      // to double for the return.
      return static_cast<double>(bedmath::dot_selected_row_f32({row.data.data(), row.data.size()}, sel, t, u.span()));
    });
KP_EXPORT_FUNCTION(gs_dot_selected_row, kDotRow);

const auto kProbe = function(sig("he_probe_signs", arg<uint64_t>("seed"), arg<uint64_t>("j"), arg<uint64_t>("n")),
                             [](uint64_t seed, uint64_t j, uint64_t n) {
                               // The output holds `n` floats and he_probe_signs fills it from
                               // `seed` and `j`; the array is uninitialised before that call.
                               auto out = OwnedArray<float>::uninit({static_cast<int64_t>(n)});
                               he::he_probe_signs(seed, j, out.span());
                               return out;
                             });
KP_EXPORT_FUNCTION(he_probe_signs, kProbe);

const auto kEnv = function(sig("gs_env_readers", arg<std::string>("name")), [](std::string name) {
  // Reads the same variable three ways: as a flag, as an unsigned size, and as the truthy test of
  // its raw value. An unset variable is passed to the truthy test as an empty string.
  return std::make_tuple(gs::gs_env_flag(name.c_str()), gs::gs_env_usize(name.c_str()),
                         gs::gs_truthy_value(env_value(name.c_str()).value_or("")));
});
KP_EXPORT_FUNCTION(gs_env_readers, kEnv);

const auto kBlockRows =
    function(sig("gs_block_rows", arg<uint64_t>("requested"), arg<uint64_t>("n_rows"), arg<uint64_t>("n_sel"),
                 arg<uint64_t>("n_subset"), arg<uint64_t>("threads")),
             [](uint64_t requested, uint64_t n_rows, uint64_t n_sel, uint64_t n_subset, uint64_t threads) {
               // Passes the five sizes straight through to gs_block_rows, so tests can check the
               // block height it picks.
               return gs::gs_block_rows(requested, n_rows, n_sel, n_subset, threads);
             });
KP_EXPORT_FUNCTION(gs_block_rows, kBlockRows);

}  // namespace kp::py::gsfix

namespace kp::py::gsfix {

// packed_mtm_f64 with the share of missing calls above which a row takes the
// float64 route (0: every row with a missing call, 1: none).
const auto kMtmShare = gs_function(
    sig("gs_packed_mtm_dense_share", arg<ArrayRef<uint8_t, 2>>("packed"), arg<uint64_t>("n_samples"),
        arg<ArrayRef<bool, 1>>("row_flip"), arg<ArrayRef<float, 1>>("row_maf"), arg<double>("share"),
        opt<ArrayRef<int64_t, 1>>("sample_indices"), arg<uint64_t>("block_rows", 2048), arg<uint64_t>("threads", 0)),
    [](ArrayRef<uint8_t, 2> packed, uint64_t n, ArrayRef<bool, 1> flip, ArrayRef<float, 1> maf, double share,
       std::optional<ArrayRef<int64_t, 1>> samples, uint64_t block_rows, uint64_t threads) {
      // Only the fields below are set; every other field keeps the default PackedMtmArgs gives it.
      gs::PackedMtmArgs a;
      a.packed = packed;
      a.n_samples = n;
      a.row_flip = flip;
      a.row_maf = maf;
      a.sample_indices = samples;
      a.block_rows = block_rows;
      a.threads = threads;
      // This is the one setting that sets this entry apart from a plain packed_mtm call.
      a.dense_missing_share = share;
      return gs::packed_mtm_run(a);
    });
KP_EXPORT_FUNCTION(gs_packed_mtm_dense_share, kMtmShare);

}  // namespace kp::py::gsfix

#include "stats/grm/grm_exact.hpp"

namespace kp::py::gsfix {

// The centred relationship matrix of the GBLUP route (exact integer
// product): (matrix, row sums, denominator).
const auto kGrmExact = gs_function(
    sig("gs_grm_exact_with_stats", arg<ArrayRef<uint8_t, 2>>("packed"), arg<uint64_t>("n_samples"),
        arg<ArrayRef<bool, 1>>("row_flip"), arg<ArrayRef<float, 1>>("row_maf"),
        opt<ArrayRef<int64_t, 1>>("sample_indices"), arg<uint64_t>("block_cols", 4096), arg<uint64_t>("threads", 0),
        arg<double>("share", -1.0)),
    [](ArrayRef<uint8_t, 2> packed, uint64_t n, ArrayRef<bool, 1> flip, ArrayRef<float, 1> maf,
       std::optional<ArrayRef<int64_t, 1>> samples, uint64_t block_cols, uint64_t threads, double share) {
      // Fills grm::PackedArgs by hand, with `method` fixed to 1. `share` (default -1.0) goes to
      // the exact core as its own argument.
      grm::PackedArgs a;
      a.packed = packed;
      a.n_samples = n;
      a.row_flip = flip;
      a.row_maf = maf;
      a.sample_indices = samples;
      a.method = 1;
      a.block_cols = block_cols;
      a.threads = threads;
      grm::GrmWithStats<double> r = grm::grm_stats_core_f64_exact(a, share);
      // Matrix and row sums are moved into the returned tuple; `scale` is returned as the
      // denominator.
      return std::make_tuple(std::move(r.matrix), std::move(r.row_sums), r.scale);
    });
KP_EXPORT_FUNCTION(gs_grm_exact_with_stats, kGrmExact);

}  // namespace kp::py::gsfix
