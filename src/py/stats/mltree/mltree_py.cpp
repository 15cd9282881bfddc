// Python entry of the maximum-likelihood tree function. It keeps the
// interpreter lock for the whole call (the engine's parallel loops run in
// the call's pool, or in the process-wide pool when threads=1); failures are
// ValueError with the body's message, argument conversion keeps its
// TypeError naming the argument.
#include "py/bind.hpp"
#include "stats/mltree/mltree.hpp"

namespace kp::py {

using mltree::MlAlignmentArgs;

KP_EXPORT(function(sig<MlAlignmentArgs>("ml_newick_from_alignment_u8", KP_ARG(MlAlignmentArgs, aln),
                                        KP_ARG(MlAlignmentArgs, sample_ids), KP_DEF(MlAlignmentArgs, min_overlap),
                                        KP_DEF(MlAlignmentArgs, max_taxa), KP_DEF(MlAlignmentArgs, threads),
                                        KP_DEF(MlAlignmentArgs, ml_mode), KP_DEF(MlAlignmentArgs, bootstrap_niter),
                                        KP_DEF(MlAlignmentArgs, support_mode)),
                   &mltree::ml_tree_from_alignment)
              .errors(map_value)
              .hold_gil()
              .with_prose("The maximum-likelihood tree (JC model) of an alignment as Newick text.\n\n"
                          "A neighbour-joining start tree on p-distances, improved by NNI moves\n"
                          "(ml_mode 'exact' or 'approx'), or, with ml_mode 'compat', by rounds of\n"
                          "quartet-scored NNI moves under per-site CAT rate categories (ambiguity\n"
                          "codes read as N unless KELPRA_ML_COMPAT_STRICT_AMBIG=0), optionally with\n"
                          "minimum-evolution and SPR rounds. sample_ids must be distinct.\n"
                          "threads >= 2 runs the parallel steps in a pool built for the call with that\n"
                          "many workers, at most one per available processor (a larger count runs with\n"
                          "one per processor); threads=0 means one per processor; with threads=1 the\n"
                          "likelihood loops above their size thresholds still run in the\n"
                          "process-wide pool. The text is the same for any thread count."));

}  // namespace kp::py
