// ml_newick_from_alignment_u8: argument checks in their fixed order, the
// optional masking of ambiguity codes, the search, supports and the text.
#include <string>

#include "core/text/text.hpp"
#include "stats/mltree/mltree.hpp"

namespace kp::mltree {

namespace {
// True only for A, C, G, T and U in either case; any other byte, including gaps and ambiguity
// letters, is false.
inline bool plain_base(uint8_t b) {
  switch (b) {
    case 'A': case 'C': case 'G': case 'T': case 'U':
    case 'a': case 'c': case 'g': case 't': case 'u':
      return true;
    default:
      return false;
  }
}
}  // namespace

// Builds a row-major view over `bytes`, so element (i, j) sits at i*cols + j. The view only
// borrows the buffer, so this object must outlive it and its bytes must not be resized.
Alignment OwnedAlignment::view() const {
  Alignment a;
  a.data = bytes.data();
  a.shape[0] = rows;
  a.shape[1] = cols;
  a.strides[0] = cols;
  a.strides[1] = 1;
  return a;
}

// Copies into a packed row-major buffer whatever the input strides are; for example the row "ARg-"
// becomes "ANgN".
OwnedAlignment mask_ambiguous_bases(const Alignment& aln) {
  OwnedAlignment out;
  out.rows = aln.dim(0);
  out.cols = aln.dim(1);
  out.bytes.resize(static_cast<size_t>(out.rows) * static_cast<size_t>(out.cols));
  size_t k = 0;
  for (int64_t i = 0; i < out.rows; ++i)
    for (int64_t j = 0; j < out.cols; ++j) {
      const uint8_t b = aln(i, j);
      out.bytes[k++] = plain_base(b) ? b : static_cast<uint8_t>('N');
    }
  return out;
}

// Checks run in a fixed order (shape, unique ids, ml_mode, then support_mode), so the first
// failing one sets the error.
std::string ml_tree_from_alignment(MlAlignmentArgs in) {
  const uint64_t n = static_cast<uint64_t>(in.aln.dim(0));
  tree::check_alignment_shape(n, static_cast<uint64_t>(in.aln.dim(1)), in.sample_ids.size(), in.max_taxa,
                              "ML v1 uses NJ init (O(N^3))");
  tree::check_unique_sample_ids(in.sample_ids);
  const std::string mode = text::ascii_lower(in.ml_mode);
  if (mode != "exact" && mode != "approx" && mode != "compat")
    fail(ErrKind::Value, "invalid ml_mode='" + in.ml_mode + "' (expected 'exact', 'approx', or 'compat')");
  // Declared outside the branch so the masked bytes stay alive while `aln` points into them during
  // search and supports.
  OwnedAlignment masked;
  Alignment aln = in.aln;
  // Masking happens only in compat mode, and only while the environment flag is true; it defaults
  // to true.
  if (mode == "compat" && tree::tree_env_bool("KELPRA_ML_COMPAT_STRICT_AMBIG", true)) {
    masked = mask_ambiguous_bases(in.aln);
    aln = masked.view();
  }
  const std::string support = text::ascii_lower(in.support_mode);
  if (support != "bootstrap" && support != "shlike" && support != "local")
    fail(ErrKind::Value, "invalid support_mode='" + in.support_mode + "' (expected 'bootstrap' or 'shlike')");
  // A requested overlap of 0 is raised to 1.
  const uint64_t min_overlap = std::max<uint64_t>(in.min_overlap, 1);
  const TreePool pool = tree::tree_pool(in.threads);
  const MlTree t = ml_search(aln, in.sample_ids, n, min_overlap, pool, mode);
  SiteSupport supports;
  // With zero iterations, a null support pointer goes to the writer and no support values are
  // computed.
  const bool with_supports = in.bootstrap_niter > 0;
  if (with_supports) {
    // Any accepted mode other than bootstrap goes to the SH-like routine.
    if (support == "bootstrap")
      supports = bootstrap_support(t, aln, in.sample_ids, n, min_overlap, pool, mode, in.bootstrap_niter);
    else
      supports = shlike_support(t, aln, pool, in.bootstrap_niter);
  }
  std::string out = write_newick_support(t, t.root, with_supports ? &supports : nullptr);
  // Adds the Newick terminator after the root's text.
  out.push_back(';');
  return out;
}

}  // namespace kp::mltree
