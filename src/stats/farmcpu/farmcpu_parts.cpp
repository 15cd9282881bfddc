/*
 * Computes the FarmCPU REM score and SUPER pruning on either a dense float matrix or packed
 * genotype rows, checking every argument before any numeric work and failing with the runtime
 * error kind. The REM runs check the lead arguments, match the matrix rows to the p-value length
 * and the samples to y, pick leads by position bin, and turn the lead rows into double dosages.
 * They get those dosages by gathering dense rows or by decoding packed bytes through the sample
 * selection and the flip and MAF arrays. They then score the dosages with the covariates. The
 * SUPER runs bound the candidate row indices by the matrix, gather or decode those rows, prune
 * them, and turn the resulting 0/1 flags into a bool array. The BLAS-backed steps run under a
 * one-thread guard.
 */
#include "stats/farmcpu/farmcpu_parts.hpp"

#include <string>

#include "core/common.hpp"
#include "core/selection.hpp"
#include "math/blas.hpp"
#include "math/farmcpu/farmcpu.hpp"
#include "stats/packed/packed_group.hpp"

namespace kp::farmcpu {

namespace {

constexpr ErrKind kKind = ErrKind::Runtime;

// Copies the four delta-grid fields, in the order start, end, step, svd_eps, into the RemGrid that
// farmcpu_ll_score takes.
RemGrid grid_of(const RemGridArgs& a) { return RemGrid{a.delta_exp_start, a.delta_exp_end, a.delta_step, a.svd_eps}; }

// Checks 1 to 3 of the REM entries: sz, the two arrays as blocks, their lengths.
void check_leads(const LeadArgs& in, const char* fn) {
  // A bin size of zero or below fails before any length is looked at.
  if (in.sz <= 0) fail(kKind, "sz must be > 0");
  const size_t np = in.pvalue.span().size();
  const size_t npos = in.pos.span().size();
  // The entry name fn goes into the message, so the error says which call's pvalue and pos differ.
  if (np != npos) fail(kKind, std::string("pvalue and pos length mismatch in ") + fn);
}

void check_x_rows(ArrayRef<double, 2> x, size_t n) {
  // X needs one row per phenotype value; its column count is later passed as the covariate count.
  if (static_cast<size_t>(x.shape[0]) != n) fail(kKind, "X.n_rows must equal len(y)");
}

// The packed width and the per-row arrays against the packed rows (the
// FarmCPU entries' wording).
void check_packed_rows(const packed::PackedArgs& pk) {
  // Delegates the check of the packed byte width against n_samples to packed::check_width, failing
  // with the runtime kind.
  packed::check_width(pk.packed, pk.n_samples, kKind, false);
}

SampleSelection selection_for(const std::optional<ArrayRef<int64_t, 1>>& sample_indices, uint64_t n_samples,
                              size_t n) {
  // The selection is built from sample_indices bounded by n_samples, and its size must equal
  // len(y), so that each selected sample lines up with one phenotype; for example, 3 indices with
  // 4 phenotypes fail.
  SampleSelection sel = sample_selection_from_array(sample_indices, n_samples, "sample_indices");
  if (sel.size() != n)
    fail(kKind, "sample_indices length mismatch: got " + std::to_string(sel.size()) +
                    ", expected len(y)=" + std::to_string(n));
  return sel;
}

std::span<const uint8_t> packed_bytes(const Contig<uint8_t, 2>& c) { return c.span(); }

OwnedArray<bool> flags_to_array(const std::vector<uint8_t>& flags) {
  OwnedArray<bool> out = OwnedArray<bool>::uninit({static_cast<int64_t>(flags.size())});
  // Only a byte equal to exactly 1 becomes true; any other value gives false.
  for (size_t j = 0; j < flags.size(); ++j) out[j] = flags[j] == 1;
  return out;
}

}  // namespace

std::tuple<double, std::vector<uint64_t>> farmcpu_rem_dense_run(const RemDenseIn& in) {
  // Check order: the lead arguments, then g's marker rows against pvalue, then y against g's
  // sample columns, then the rows of X.
  check_leads(in, "farmcpu_rem_dense");
  const size_t m = in.pvalue.span().size();
  if (static_cast<size_t>(in.g.shape[0]) != m)
    fail(kKind, "g row count mismatch: g m=" + std::to_string(in.g.shape[0]) + ", pvalue len=" + std::to_string(m));
  std::span<const double> y = in.y.span();
  // g is markers by samples, so its column count is the sample count n that y must match.
  const uint64_t n = static_cast<uint64_t>(in.g.shape[1]);
  if (y.size() != n)
    fail(kKind, "y length mismatch: got " + std::to_string(y.size()) + ", expected n=" + std::to_string(n));
  check_x_rows(in.x, y.size());
  // The leads are indices into pvalue and pos, and therefore also into the rows of g.
  std::vector<uint64_t> leads = farmcpu_select_bin_leads(in.sz, in.n_lead, in.pvalue.span(), in.pos.span());
  // The strides are passed on their own, so g may be any strided view; rows come out in lead
  // order.
  const std::vector<double> g = farmcpu_gather_dense_rows(in.g.data, in.g.strides[0], in.g.strides[1], n, leads);
  const std::vector<double> x = in.x.to_vector();
  // The guard holds BLAS at one thread until the function returns, which covers the score call.
  math::ScopedBlasThreads one(1);
  // The X column count is passed as the covariate count, with the gathered lead dosages and
  // leads.size() as their count.
  const double score =
      farmcpu_ll_score(y, x, n, grid_of(in), static_cast<uint64_t>(in.x.shape[1]), g, leads.size());
  return {score, std::move(leads)};
}

std::tuple<double, std::vector<uint64_t>> farmcpu_rem_packed_run(const RemPackedIn& in) {
  check_leads(in, "farmcpu_rem_packed");
  const size_t m = in.pvalue.span().size();
  // The packed width is checked before the packed row count.
  check_packed_rows(in);
  if (static_cast<size_t>(in.packed.shape[0]) != m)
    fail(kKind, "packed row count mismatch: packed m=" + std::to_string(in.packed.shape[0]) +
                    ", pvalue len=" + std::to_string(m));
  std::span<const bool> flips = in.row_flip.span();
  std::span<const float> mafs = in.row_maf.span();
  // The flip and MAF arrays need one entry per packed row, which is one per marker.
  if (flips.size() != m || mafs.size() != m) fail(kKind, "row_flip/row_maf length mismatch with packed rows");
  std::span<const double> y = in.y.span();
  check_x_rows(in.x, y.size());
  // Unlike the dense run, the samples come from a selection, and n is taken from y.
  const SampleSelection sel = selection_for(in.sample_indices, in.n_samples, y.size());
  std::vector<uint64_t> leads = farmcpu_select_bin_leads(in.sz, in.n_lead, in.pvalue.span(), in.pos.span());
  const Contig<uint8_t, 2> rows(in.packed);
  // No lookup table is passed (null, length 0), and the decode runs over the selected samples with
  // each row's flip and MAF.
  const std::vector<double> g = farmcpu_decode_packed_rows(packed_bytes(rows), static_cast<uint64_t>(in.packed.shape[1]),
                                                           leads, nullptr, 0, sel, flips, mafs);
  const std::vector<double> x = in.x.to_vector();
  math::ScopedBlasThreads one(1);
  const double score =
      farmcpu_ll_score(y, x, y.size(), grid_of(in), static_cast<uint64_t>(in.x.shape[1]), g, leads.size());
  return {score, std::move(leads)};
}

OwnedArray<bool> farmcpu_super_dense_run(const SuperDenseIn& in) {
  std::span<const int64_t> idx = in.row_indices.span();
  std::span<const double> pv = in.pvalue.span();
  // Each candidate row needs exactly one p-value.
  if (idx.size() != pv.size()) fail(kKind, "row_indices and pvalue length mismatch in farmcpu_super_dense");
  // Turns row_indices into unsigned row numbers bounded by g's row count.
  const std::vector<uint64_t> rows =
      index_list_from_array(idx, static_cast<uint64_t>(in.g.shape[0]), "row_indices");
  const uint64_t n = static_cast<uint64_t>(in.g.shape[1]);
  std::vector<double> g = farmcpu_gather_dense_rows(in.g.data, in.g.strides[0], in.g.strides[1], n, rows);
  math::ScopedBlasThreads one(1);
  // g is moved into the prune; the flags come back one per candidate, in row_indices order.
  return flags_to_array(farmcpu_super_prune(std::move(g), n, rows.size(), pv, in.thr));
}

OwnedArray<bool> farmcpu_super_packed_run(const SuperPackedIn& in) {
  std::span<const int64_t> idx = in.row_indices.span();
  std::span<const double> pv = in.pvalue.span();
  if (idx.size() != pv.size()) fail(kKind, "row_indices and pvalue length mismatch in farmcpu_super_packed");
  check_packed_rows(in);
  std::span<const bool> flips = in.row_flip.span();
  std::span<const float> mafs = in.row_maf.span();
  const uint64_t packed_rows = static_cast<uint64_t>(in.packed.shape[0]);
  // The flip and MAF arrays are checked against all packed rows, not against the candidates, since
  // the candidate indices may address any packed row.
  if (flips.size() != packed_rows || mafs.size() != packed_rows)
    fail(kKind, "row_flip/row_maf length mismatch with packed rows");
  const std::vector<uint64_t> rows = index_list_from_array(idx, packed_rows, "row_indices");
  // No phenotype is involved here, so the selection's size is not checked against anything.
  const SampleSelection sel = sample_selection_from_array(in.sample_indices, in.n_samples, "sample_indices");
  const Contig<uint8_t, 2> packed(in.packed);
  math::ScopedBlasThreads one(1);
  return flags_to_array(farmcpu_super_prune_packed(packed_bytes(packed), static_cast<uint64_t>(in.packed.shape[1]),
                                                   rows, nullptr, 0, sel, flips, mafs, pv, in.thr));
}

}  // namespace kp::farmcpu
