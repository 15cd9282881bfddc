// Python entry of the bulk segregant analysis. The run releases the
// interpreter lock throughout; every failure of the run is a RuntimeError
// with its message, argument conversion keeps TypeError and OverflowError,
// and Ctrl+C during the window smoothing is KeyboardInterrupt.
#include "py/bind.hpp"
#include "stats/bsa/bsa.hpp"

namespace kp::py {

using bsa::BsaParams;

KP_EXPORT(function(sig<BsaParams>("preprocess_bsa", KP_ARG(BsaParams, input_path), KP_ARG(BsaParams, bulk1),
                                  KP_ARG(BsaParams, bulk2), KP_ARG(BsaParams, out_prefix), KP_ARG(BsaParams, min_dp),
                                  KP_ARG(BsaParams, min_gq), KP_ARG(BsaParams, total_dp_min),
                                  KP_ARG(BsaParams, total_dp_max), KP_ARG(BsaParams, ref_allele_freq),
                                  KP_ARG(BsaParams, depth_difference), KP_ARG(BsaParams, window_mb),
                                  KP_ARG(BsaParams, step_mb), KP_DEF(BsaParams, ed_power)),
                   &bsa::bsa_preprocess_run));

}  // namespace kp::py
