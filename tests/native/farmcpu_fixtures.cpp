// Test-only entries over the FarmCPU building blocks that no Python function
// reaches directly: the packed row decode with a row lookup, the likelihood
// score on a given lead matrix, and the candidate scorer of the loop.
#include <optional>
#include <vector>

#include "core/common.hpp"
#include "core/selection.hpp"
#include "math/blas.hpp"
#include "math/farmcpu/farmcpu.hpp"
#include "py/bind.hpp"

namespace kp::py::farmfix {
namespace {

// Every index array in this file is converted here; `bound` is the exclusive upper limit for each
// index (UINT64_MAX where no limit is set at this point), and `name` labels the argument that
// failed.
std::vector<uint64_t> indices(ArrayRef<int64_t, 1> a, uint64_t bound, const char* name) {
  return index_list_from_array(a.span(), bound, name);
}

// The n x k row matrix of `rows` (marker indices) for `samples` of packed
// rows of bytes_per_snp bytes (packed: flat bytes); lookup maps a marker to
// its packed row.
OwnedArray<double> decode(ArrayRef<uint8_t, 1> packed, uint64_t bytes_per_snp, ArrayRef<int64_t, 1> rows,
                          std::optional<ArrayRef<int64_t, 1>> lookup, ArrayRef<int64_t, 1> samples,
                          uint64_t n_source, ArrayRef<bool, 1> row_flip, ArrayRef<float, 1> row_maf) {
  // Rows and lookup get no upper bound here, since `packed` is flat and the number of packed rows
  // is not derived in this function.
  const std::vector<uint64_t> r = indices(rows, UINT64_MAX, "rows");
  std::vector<uint64_t> lk;
  // Without a lookup, `lk` stays empty, so the decoder receives a null pointer with length 0.
  if (lookup) lk = indices(*lookup, UINT64_MAX, "lookup");
  // Sample indices are checked against n_source, the sample count each packed row holds, and the
  // selection is built over that same count.
  const SampleSelection sel = make_sample_selection(indices(samples, n_source, "samples"), n_source);
  // The decoder returns one flat vector; it is copied below, in order, into an array of shape
  // (selected samples, rows).
  const std::vector<double> out = farmcpu::farmcpu_decode_packed_rows(
      packed.span(), bytes_per_snp, r, lookup ? lk.data() : nullptr, lk.size(), sel, row_flip.span(), row_maf.span());
  // For example, 3 selected samples and 2 rows give a 3 x 2 array filled from 6 values of `out`.
  OwnedArray<double> a = OwnedArray<double>::uninit({static_cast<int64_t>(sel.size()), static_cast<int64_t>(r.size())});
  for (size_t i = 0; i < out.size(); ++i) a[i] = out[i];
  return a;
}

// The score of y (n), x (n x p) and the sample-major lead matrix g (n x k).
double ll_score(ArrayRef<double, 1> y, ArrayRef<double, 2> x, ArrayRef<double, 2> g, double start, double end,
                double step, double eps) {
  // The BLAS thread count is set to 1 while `one` is alive, which covers the whole scoring call.
  math::ScopedBlasThreads one(1);
  // n is taken from y's length, p from x's columns and k from g's columns; x and g are passed as
  // flat copies in their element order, with the grid start..end by step and eps.
  return farmcpu::farmcpu_ll_score(y.span(), x.to_vector(), static_cast<uint64_t>(y.shape[0]),
                                   farmcpu::RemGrid{start, end, step, eps}, static_cast<uint64_t>(x.shape[1]),
                                   g.to_vector(), static_cast<uint64_t>(g.shape[1]));
}

// One candidate pair of the loop on the packed matrix (all samples), with an
// optional marker -> packed row lookup.
std::tuple<double, std::vector<uint64_t>> candidate(ArrayRef<double, 1> pvalue, ArrayRef<int64_t, 1> pos,
                                                    ArrayRef<uint8_t, 2> packed, uint64_t n_samples,
                                                    ArrayRef<bool, 1> row_flip, ArrayRef<float, 1> row_maf,
                                                    ArrayRef<double, 1> y, ArrayRef<double, 2> x, int64_t sz,
                                                    uint64_t n_lead, std::optional<ArrayRef<int64_t, 1>> lookup) {
  std::vector<uint64_t> lk;
  // Unlike decode, the lookup here is bounded by packed.shape[0], the number of packed rows in the
  // 2-D matrix.
  if (lookup) lk = indices(*lookup, static_cast<uint64_t>(packed.shape[0]), "lookup");
  // Every one of the n_samples samples is selected; this entry takes no subset.
  const SampleSelection sel = whole_sample_selection(n_samples);
  const std::vector<double> xv = x.to_vector();
  farmcpu::RemContext ctx;
  ctx.pvalue = pvalue.span();
  ctx.pos = pos.span();
  ctx.packed = packed.span();
  // Bytes per packed row come from the matrix's second dimension, so each row of `packed` is one
  // marker.
  ctx.bytes_per_snp = static_cast<uint64_t>(packed.shape[1]);
  ctx.lookup = lookup ? lk.data() : nullptr;
  ctx.lookup_len = lk.size();
  // The context points at the local selection, so it must not be used after this function returns.
  ctx.samples = &sel;
  ctx.row_flip = row_flip.span();
  ctx.row_maf = row_maf.span();
  ctx.y = y.span();
  ctx.x = xv;
  // n follows y's length and p follows x's column count, so y and x must agree on the sample
  // count.
  ctx.n = y.span().size();
  ctx.p = static_cast<uint64_t>(x.shape[1]);
  math::ScopedBlasThreads one(1);
  // The candidate result's score and lead list are returned as a (score, leads) pair.
  farmcpu::RemCandidate c = farmcpu::farmcpu_rem_candidate(ctx, sz, n_lead);
  return {c.score, std::move(c.leads)};
}

// Argument names become the Python keyword names; opt marks lookup as optional, which reaches
// decode as an empty std::optional.
const auto kDecode = function(sig("farmfix_decode", arg<ArrayRef<uint8_t, 1>>("packed"), arg<uint64_t>("bytes_per_snp"),
                                  arg<ArrayRef<int64_t, 1>>("rows"), opt<ArrayRef<int64_t, 1>>("lookup"),
                                  arg<ArrayRef<int64_t, 1>>("samples"), arg<uint64_t>("n_source"),
                                  arg<ArrayRef<bool, 1>>("row_flip"), arg<ArrayRef<float, 1>>("row_maf")),
                              decode);
// Unless given, the grid runs from -5 to 5 by 0.1, with eps 1e-8.
const auto kScore = function(sig("farmfix_ll_score", arg<ArrayRef<double, 1>>("y"), arg<ArrayRef<double, 2>>("x"),
                                 arg<ArrayRef<double, 2>>("g"), arg<double>("start", -5.0),
                                 arg<double>("end", 5.0), arg<double>("step", 0.1), arg<double>("eps", 1e-8)),
                             ll_score);
// The optional lookup comes last, so callers can leave it out.
const auto kCandidate = function(
    sig("farmfix_candidate", arg<ArrayRef<double, 1>>("pvalue"), arg<ArrayRef<int64_t, 1>>("pos"),
        arg<ArrayRef<uint8_t, 2>>("packed"), arg<uint64_t>("n_samples"), arg<ArrayRef<bool, 1>>("row_flip"),
        arg<ArrayRef<float, 1>>("row_maf"), arg<ArrayRef<double, 1>>("y"), arg<ArrayRef<double, 2>>("x"),
        arg<int64_t>("sz"), arg<uint64_t>("n_lead"), opt<ArrayRef<int64_t, 1>>("lookup")),
    candidate);

}  // namespace

KP_EXPORT_FUNCTION(farmfix_decode, kDecode);
KP_EXPORT_FUNCTION(farmfix_ll_score, kScore);
KP_EXPORT_FUNCTION(farmfix_candidate, kCandidate);

}  // namespace kp::py::farmfix

// The driver's pieces: its settings, the candidate filter and one scan with
// a given pseudo-QTN set.
#include "core/selection.hpp"
#include "stats/farmcpu/farmcpu.hpp"

namespace kp::py::farmfix {
namespace {

// (bound, lead counts, bin sizes, position keys).
std::tuple<uint64_t, std::vector<uint64_t>, std::vector<int64_t>, std::vector<int64_t>> settings(
    std::optional<uint64_t> qtn_bound, uint64_t n, uint64_t nbin, std::vector<double> szbin,
    std::vector<std::string> chrom, std::vector<int64_t> pos) {
  // The bound is computed first because the lead counts are derived from it and nbin.
  const uint64_t b = farmcpu::farmcpu_qtn_bound(qtn_bound, n);
  return {b, farmcpu::farmcpu_lead_counts(b, nbin), farmcpu::farmcpu_bin_sizes(szbin),
          farmcpu::farmcpu_position_keys(chrom, pos)};
}

std::vector<uint64_t> keep(std::vector<uint64_t> cand, std::vector<uint64_t> qtns, ArrayRef<double, 1> pv,
                           double cutoff) {
  // Candidates, pseudo-QTNs and p-values go to the filter unchanged, with `cutoff` as given.
  return farmcpu::farmcpu_keep_candidates(cand, qtns, pv.span(), cutoff);
}

// The scan rows (m x (c + 3)) with C = [1 | x_cov | dosages of qtns].
OwnedArray<double> scan(ArrayRef<double, 1> y, ArrayRef<double, 2> x_cov, ArrayRef<uint8_t, 2> packed,
                        uint64_t n_samples, ArrayRef<bool, 1> row_flip, ArrayRef<float, 1> row_maf,
                        std::vector<uint64_t> qtns, std::optional<ArrayRef<int64_t, 1>> sample_indices,
                        std::optional<ArrayRef<int64_t, 1>> row_indices, uint64_t threads) {
  const uint64_t n = y.span().size();
  // The sample selection is checked against n_samples, the sample count each packed row holds.
  const SampleSelection sel = sample_selection_from_array(sample_indices, n_samples, "sample_indices");
  std::vector<uint64_t> rows;
  // Row indices are bounded by the number of packed rows.
  if (row_indices) rows = indices(*row_indices, static_cast<uint64_t>(packed.shape[0]), "row_indices");
  farmcpu::FarmcpuScanInput in;
  in.y = y.span();
  in.samples = &sel;
  in.packed = packed.span();
  in.bytes_per_snp = static_cast<uint64_t>(packed.shape[1]);
  // With row_indices, only the listed rows are scanned, through them as a lookup; otherwise every
  // packed row is scanned in order.
  in.lookup = row_indices ? rows.data() : nullptr;
  in.m = row_indices ? rows.size() : static_cast<uint64_t>(packed.shape[0]);
  in.row_flip = row_flip.span();
  in.row_maf = row_maf.span();
  const uint64_t q = static_cast<uint64_t>(x_cov.shape[1]);
  // x is n x (q + 1) in row-major order with a leading column of ones; for q = 2, row i fills x[3i
  // .. 3i + 2] with [1, cov(i,0), cov(i,1)].
  std::vector<double> x(n * (q + 1));
  for (uint64_t i = 0; i < n; ++i) {
    x[i * (q + 1)] = 1.0;
    for (uint64_t j = 0; j < q; ++j) x[i * (q + 1) + 1 + j] = x_cov(static_cast<int64_t>(i), static_cast<int64_t>(j));
  }
  // The dosages of each pseudo-QTN are appended as extra columns of C, giving cc = q + 1 +
  // qtns.size() columns; for q = 2 and 3 QTNs, cc = 6 and each scan row has 9 values.
  const std::vector<double> c = farmcpu::farmcpu_decode_qtn_rows(in, x, q + 1, qtns);
  const uint64_t cc = q + 1 + qtns.size();
  Parallel pool(threads);
  // The scan runs inside a pool of `threads` workers, and its flat result is copied below into an
  // m x (cc + 3) array.
  const std::vector<double> out = pool.run([&] { return farmcpu::farmcpu_glm_scan(in, c, cc); });
  OwnedArray<double> a = OwnedArray<double>::uninit({static_cast<int64_t>(in.m), static_cast<int64_t>(cc + 3)});
  for (size_t i = 0; i < out.size(); ++i) a[i] = out[i];
  return a;
}

const auto kSettings = function(sig("farmfix_settings", opt<uint64_t>("qtn_bound"), arg<uint64_t>("n"),
                                    arg<uint64_t>("nbin"), arg<std::vector<double>>("szbin"),
                                    arg<std::vector<std::string>>("chrom"), arg<std::vector<int64_t>>("pos")),
                                settings);
const auto kKeep = function(sig("farmfix_keep_candidates", arg<std::vector<uint64_t>>("cand"),
                                arg<std::vector<uint64_t>>("qtns"), arg<ArrayRef<double, 1>>("pvalue"),
                                arg<double>("cutoff")),
                            keep);
// threads defaults to 0, which selects the process-wide pool as elsewhere in these fixtures.
const auto kScan = function(
    sig("farmfix_scan", arg<ArrayRef<double, 1>>("y"), arg<ArrayRef<double, 2>>("x_cov"),
        arg<ArrayRef<uint8_t, 2>>("packed"), arg<uint64_t>("n_samples"), arg<ArrayRef<bool, 1>>("row_flip"),
        arg<ArrayRef<float, 1>>("row_maf"), arg<std::vector<uint64_t>>("qtns"),
        opt<ArrayRef<int64_t, 1>>("sample_indices"), opt<ArrayRef<int64_t, 1>>("row_indices"),
        arg<uint64_t>("threads", 0)),
    scan);

}  // namespace

KP_EXPORT_FUNCTION(farmfix_settings, kSettings);
KP_EXPORT_FUNCTION(farmfix_keep_candidates, kKeep);
KP_EXPORT_FUNCTION(farmfix_scan, kScan);

}  // namespace kp::py::farmfix
