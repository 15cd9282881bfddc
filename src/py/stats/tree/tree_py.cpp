// Python entries of the distance-tree functions. They keep the interpreter
// lock for the whole call; failures are ValueError with the body's message,
// argument conversion keeps its TypeError naming the argument.
#include "py/bind.hpp"
#include "py/io/siteinfo_py.hpp"
#include "stats/tree/tree.hpp"

namespace kp::py {

namespace {

using tree::AlignmentAllelesArgs;
using tree::AlignmentCodesArgs;
using tree::AlignmentSitesArgs;
using tree::NjAlignmentArgs;
using tree::NjMatrixArgs;

// Each entry in this file is built through this helper, so every one gets the same map_value error
// mapping and holds the interpreter lock for its whole call; an entry registered without it would
// have neither.
template <class S, class B>
auto tree_function(Sig<S> s, B body) {
  return function(std::move(s), body).errors(map_value).hold_gil();
}


}  // namespace

// The three alignment entries share the geno argument and differ in how each site's alleles
// arrive: ref_codes and alt_codes, a single sites object, or ref_alleles and alt_alleles. Each one
// fills its own Args struct and calls its own tree body.
KP_EXPORT(tree_function(sig<AlignmentCodesArgs>("geno_chunk_to_alignment_u8", KP_ARG(AlignmentCodesArgs, geno),
                                                KP_ARG(AlignmentCodesArgs, ref_codes),
                                                KP_ARG(AlignmentCodesArgs, alt_codes)),
                        &tree::alignment_from_codes));
KP_EXPORT(tree_function(sig<AlignmentSitesArgs>("geno_chunk_to_alignment_u8_siteinfo",
                                                KP_ARG(AlignmentSitesArgs, geno), KP_ARG(AlignmentSitesArgs, sites)),
                        &tree::alignment_from_siteinfo));
KP_EXPORT(tree_function(sig<AlignmentAllelesArgs>("geno_chunk_to_alignment_u8_sites",
                                                  KP_ARG(AlignmentAllelesArgs, geno),
                                                  KP_ARG(AlignmentAllelesArgs, ref_alleles),
                                                  KP_ARG(AlignmentAllelesArgs, alt_alleles)),
                        &tree::alignment_from_alleles));
// aln and sample_ids are declared with KP_ARG, while min_overlap through top_hits_k use KP_DEF
// like the other optional fields. with_prose attaches the text below to this entry alone, so the
// other entries carry no such description.
KP_EXPORT(tree_function(sig<NjAlignmentArgs>("nj_newick_from_alignment_u8", KP_ARG(NjAlignmentArgs, aln),
                                             KP_ARG(NjAlignmentArgs, sample_ids), KP_DEF(NjAlignmentArgs, min_overlap),
                                             KP_DEF(NjAlignmentArgs, max_taxa), KP_DEF(NjAlignmentArgs, threads),
                                             KP_DEF(NjAlignmentArgs, nj_approx), KP_DEF(NjAlignmentArgs, top_hits_k)),
                        &tree::nj_from_alignment)
              .with_prose("Neighbour-joining tree of an alignment as Newick text. nj_approx='rapidnj' is not exact "
                          "by default: its row-evaluation budget can end a search before the best pair is found "
                          "(KELPRA_RAPID_VERIFY_EVERY=1 makes every join exact). 'top-hits' searches short "
                          "neighbour lists, with the row sums of a full recomputation at every join. sample_ids must be "
                          "distinct. threads >= 2 runs the parallel steps in a pool built for the call with that "
                          "many workers, at most one per available processor (a larger count runs with one per "
                          "processor); threads=0 means one per processor. The text is the same for any thread "
                          "count."));
// The matrix entry exposes only max_taxa besides dist and sample_ids, so threads, nj_approx and
// the other alignment options cannot be passed here.
KP_EXPORT(tree_function(sig<NjMatrixArgs>("nj_newick_from_distance_matrix", KP_ARG(NjMatrixArgs, dist),
                                          KP_ARG(NjMatrixArgs, sample_ids), KP_DEF(NjMatrixArgs, max_taxa)),
                        &tree::nj_from_distance_matrix));

}  // namespace kp::py
