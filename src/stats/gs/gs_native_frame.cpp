// The prediction frame: environment readers, genotypes by prefix or payload,
// the site_keep restriction and the sample lists.
#include <cmath>
#include <string>

#include "io/gfreader/gfreader.hpp"
#include "math/blas.hpp"
#include "stats/gs/gs_native.hpp"
#include "stats/packed/packed.hpp"
#include "stats/packed/packed_group.hpp"

namespace kp::gs {

namespace {

// This builds the shared length message. For example, mismatch("maf", 9, 10) gives "maf length
// mismatch: got 9, expected 10".
std::string mismatch(const char* what, uint64_t got, uint64_t expected) {
  return std::string(what) + " length mismatch: got " + std::to_string(got) + ", expected " +
         std::to_string(expected);
}

}  // namespace

// ---------------------------------------------------------------- environment

bool gs_env_flag(const char* name) { return env_on(name, SwitchWords::Letters); }

std::optional<uint64_t> gs_env_usize(const char* name) { return env_count(name); }

// Only the On state counts as true. Off and any unrecognised word both give false.
bool gs_truthy_value(std::string_view text) { return switch_word_state(text, SwitchWords::Plain) == Tristate::On; }

bool rowmajor_kernel_is_custom() {
  (void)math::blas_backend();  // the default follows the back end; both kinds give the row kernels
  // An unset variable or any other value leaves the row kernels on. Only the three listed words
  // turn them off.
  const std::optional<std::string> w = env_lowercase_value("KP_ROWMAJOR_F32_KERNEL");
  return !(w && (*w == "blas" || *w == "gemm" || *w == "serial"));
}

// ---------------------------------------------------------------- genotypes

PredictionGenotypes resolve_prediction_genotypes(const std::string& fn, const std::string& prefix,
                                                 const PredictionPayload& payload) {
  PredictionGenotypes g;
  // Any one payload argument selects the payload road. Passing only `maf`, for example, fails with
  // the `packed` message instead of falling back to loading `prefix`.
  const bool payload_road =
      payload.packed || payload.maf || payload.row_flip || payload.packed_n_samples != 0;
  if (payload_road) {
    const std::string head = fn + ": packed payload path requires ";
    // The checks run in a fixed order, so only the first missing argument is reported.
    if (!payload.packed) fail(head + "`packed` argument.");
    if (!payload.maf) fail(head + "`maf` argument.");
    if (!payload.row_flip) fail(head + "`row_flip` argument.");
    if (payload.packed_n_samples == 0) fail(head + "packed_n_samples > 0.");
    g.n_samples = payload.packed_n_samples;
    const ArrayRef<uint8_t, 2>& pk = *payload.packed;
    // The declared sample count is checked against the second dimension of the packed array before
    // any shape is taken from it.
    packed::check_fits(g.n_samples, static_cast<uint64_t>(pk.shape[1]), "packed_n_samples");
    g.n_rows_total = static_cast<uint64_t>(pk.shape[0]);
    g.bytes_per_row = static_cast<uint64_t>(pk.shape[1]);
  } else {
    gf::LoadedPacked loaded = gf::load_packed_arrays(prefix);
    // A fileset with no samples fails here, before its row count is examined.
    if (loaded.n_samples == 0) fail("No samples found in BED input.");
    g.n_samples = loaded.n_samples;
    g.n_rows_total = static_cast<uint64_t>(loaded.packed.shape()[0]);
    g.bytes_per_row = static_cast<uint64_t>(loaded.packed.shape()[1]);
    g.loaded = std::move(loaded.packed);
    g.row_maf.assign(loaded.row_maf.data(), loaded.row_maf.data() + loaded.row_maf.size());
  }
  // Shape checks, the same words on both roads.
  if (g.n_rows_total == 0) fail("No SNP rows found in BED input.");
  // Both roads must match the row width that the sample count implies. This is what lets later
  // code step through rows by bytes_per_row.
  const uint64_t expected = packed::packed_row_bytes(g.n_samples);
  if (g.bytes_per_row != expected)
    fail("packed second dimension mismatch: got " + std::to_string(g.bytes_per_row) + ", expected " +
         std::to_string(expected));

  if (payload_road) {
    g.payload = Contig<uint8_t, 2>(*payload.packed);
    // g.packed points into g.payload, not into the argument. It therefore stays valid as long as g
    // does, whether the payload is the caller's buffer or a copy.
    g.packed = g.payload.span();
    g.row_maf = payload.maf->to_vector();
    if (g.row_maf.size() != g.n_rows_total) fail(mismatch("maf", g.row_maf.size(), g.n_rows_total));
    const Contig<bool, 1> flip(*payload.row_flip);
    if (flip.size() != g.n_rows_total) fail(mismatch("row_flip", flip.size(), g.n_rows_total));
    g.row_flip = OwnedArray<bool>::uninit({static_cast<int64_t>(flip.size())});
    // The flip mask is copied element by element into an owned array. Later filtering by
    // apply_site_keep then works on g's own data.
    for (size_t i = 0; i < flip.size(); ++i) g.row_flip[i] = flip[i];
  } else {
    g.packed = std::span<const uint8_t>(g.loaded.data(), g.loaded.size());
    if (g.row_maf.size() != g.n_rows_total) fail(mismatch("maf", g.row_maf.size(), g.n_rows_total));
    // A C-ordered view is built over the loaded buffer so that the flip-mask routine reads the
    // rows in place.
    ArrayRef<uint8_t, 2> view;
    view.data = g.loaded.data();
    view.shape[0] = static_cast<int64_t>(g.n_rows_total);
    view.shape[1] = static_cast<int64_t>(g.bytes_per_row);
    view.strides[0] = static_cast<int64_t>(g.bytes_per_row);
    view.strides[1] = 1;
    g.row_flip = packed::row_flip_mask_run(view, g.n_samples);
    if (g.row_flip.size() != g.n_rows_total) fail(mismatch("row_flip", g.row_flip.size(), g.n_rows_total));
  }
  // The used rows are the whole matrix until apply_site_keep narrows them.
  g.n_rows = g.n_rows_total;
  return g;
}

std::vector<uint64_t> site_keep_rows(std::span<const bool> mask) {
  std::vector<uint64_t> kept;
  // Indices are pushed in increasing order, so the result is strictly ascending, as
  // PredictionGenotypes::kept_rows requires.
  for (size_t i = 0; i < mask.size(); ++i)
    if (mask[i]) kept.push_back(i);
  return kept;
}

void apply_site_keep(PredictionGenotypes& g, const std::optional<ArrayRef<bool, 1>>& site_keep, bool clamp_maf) {
  if (!site_keep) return;
  const Contig<bool, 1> mask(*site_keep);
  if (mask.size() != g.n_rows_total) fail(mismatch("site_keep", mask.size(), g.n_rows_total));
  std::vector<uint64_t> kept = site_keep_rows(mask.span());
  // A mask with no true entry fails rather than producing an empty model.
  if (kept.empty()) fail("No SNPs remained after applying site_keep mask.");
  // When every row is kept, maf is not clamped even if clamp_maf is set, and kept_rows stays
  // absent.
  if (kept.size() == g.n_rows_total) return;  // every row: as if absent
  std::vector<float> maf(kept.size());
  OwnedArray<bool> flip = OwnedArray<bool>::uninit({static_cast<int64_t>(kept.size())});
  for (size_t r = 0; r < kept.size(); ++r) {
    float v = g.row_maf[kept[r]];
    // NaN passes through unchanged, while infinities are clamped to 0 or 0.5.
    if (clamp_maf && !std::isnan(v)) v = v < 0.0f ? 0.0f : (v > 0.5f ? 0.5f : v);
    maf[r] = v;
    // Only maf and flip are re-indexed by used row. The packed bytes are not copied; kept_rows
    // maps used row r to its packed row.
    flip[r] = g.row_flip[kept[r]];
  }
  g.row_maf = std::move(maf);
  g.row_flip = std::move(flip);
  g.n_rows = kept.size();
  g.kept_rows = std::move(kept);
}

// ---------------------------------------------------------------- samples

PredictionSamples resolve_training_samples(uint64_t n_samples, ArrayRef<int64_t, 1> train_sample_indices,
                                           ArrayRef<double, 1> y_train) {
  PredictionSamples s;
  // Indices are converted against n_samples, so each entry names a column of the packed matrix.
  std::vector<uint64_t> train = index_list_from_array(train_sample_indices.span(), n_samples, "train_sample_indices");
  if (train.empty()) fail("train_sample_indices must not be empty.");
  s.y_train = y_train.to_vector();
  // The length check comes before the finiteness scan, so a short y_train is reported as a
  // mismatch.
  if (s.y_train.size() != train.size()) fail(mismatch("y_train", s.y_train.size(), train.size()));
  for (double v : s.y_train)
    if (!std::isfinite(v)) fail("y_train contains non-finite values.");
  s.train = make_sample_selection(std::move(train), n_samples);
  // The test selection starts empty, so callers can always test test.indices.empty().
  s.test = make_sample_selection({}, n_samples);
  return s;
}

PredictionSamples resolve_prediction_samples(uint64_t n_samples, ArrayRef<int64_t, 1> train_sample_indices,
                                             ArrayRef<double, 1> y_train,
                                             const std::optional<ArrayRef<int64_t, 1>>& test_sample_indices,
                                             const std::optional<ArrayRef<int64_t, 1>>& train_pred_local_indices) {
  PredictionSamples s = resolve_training_samples(n_samples, train_sample_indices, y_train);
  if (test_sample_indices)
    s.test = make_sample_selection(
        index_list_from_array(test_sample_indices->span(), n_samples, "test_sample_indices"), n_samples);
  if (train_pred_local_indices)
    s.train_pred_local =
        index_list_from_array(train_pred_local_indices->span(), s.train.size(), "train_pred_local_indices");
  return s;
}

}  // namespace kp::gs
