// Stages whose bodies are not built yet: the compatibility search and the
// edge supports. Each ends the call with a ValueError saying so.
#include "stats/mltree/mltree.hpp"

namespace kp::mltree {

void ml_compat_pipeline(MlTree&, const Alignment&, const TreePool&) {
  fail(ErrKind::Value, "ml_mode='compat' is not built yet");
}

SiteSupport bootstrap_support(const MlTree&, const Alignment&, const std::vector<std::string>&, size_t, uint64_t,
                              const TreePool&, const std::string&, uint64_t) {
  fail(ErrKind::Value, "bootstrap supports are not built yet");
}

SiteSupport shlike_support(const MlTree&, const Alignment&, const TreePool&, uint64_t) {
  fail(ErrKind::Value, "SH-like supports are not built yet");
}

}  // namespace kp::mltree
