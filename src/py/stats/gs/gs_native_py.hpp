// The binding side of the genomic-prediction functions: their error mapper
// and the packed-payload parameter group they share.
#pragma once

#include "py/bind.hpp"
#include "stats/gs/gs_native.hpp"

namespace kp::py {

// A failure of a prediction or heritability body: a message containing
// "Interrupted by user (Ctrl+C)." becomes KeyboardInterrupt, an explicit kind
// (TypeError for a strided index array) that kind, any other RuntimeError
// carrying the whole message.
void gs_error_to_pyerr(const Error& e);

// packed=None, packed_n_samples=0, maf=None, row_flip=None.
template <class S = gs::PredictionPayload>
auto prediction_payload_group() {
  return group(KP_OPT(S, packed), KP_DEF(S, packed_n_samples), KP_OPT(S, maf), KP_OPT(S, row_flip));
}

// A prediction entry: failures through gs_error_to_pyerr, an exception raised
// by a progress callback as RuntimeError "TypeName: text".
template <class S, class B>
auto gs_function(Sig<S> s, B body) {
  return function(std::move(s), body).errors(&gs_error_to_pyerr).callback_errors_as_runtime();
}

}  // namespace kp::py
