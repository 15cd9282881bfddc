// The stage whose body is not built yet: the compatibility search. It ends
// the call with a ValueError saying so.
#include "stats/mltree/mltree.hpp"

namespace kp::mltree {

void ml_compat_pipeline(MlTree&, const Alignment&, const TreePool&) {
  fail(ErrKind::Value, "ml_mode='compat' is not built yet");
}

}  // namespace kp::mltree
