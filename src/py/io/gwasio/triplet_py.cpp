// load_gwas_triplet_fast (body in io/gwasio/triplet.hpp); holds the
// interpreter lock for the whole call.
#include "io/gwasio/triplet.hpp"
#include "py/bind.hpp"

namespace kp::py {
namespace {

using gwasio::TripletArgs;

const auto kTriplet =
    sig<TripletArgs>("load_gwas_triplet_fast", arg<&TripletArgs::path>("path"),
                     arg<&TripletArgs::chrom_candidates>("chrom_candidates"),
                     arg<&TripletArgs::pos_candidates>("pos_candidates"), arg<&TripletArgs::p_candidates>("p_candidates"));

}  // namespace

KP_EXPORT_FUNCTION(fn_load_gwas_triplet_fast, function(kTriplet, &gwasio::load_gwas_triplet).hold_gil());

}  // namespace kp::py
