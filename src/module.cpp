// The module entry.
#include <vector>

#include "py/bind.hpp"
#include "registration.hpp"

namespace {
PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "kelpra", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
// -1 until init_module records the id of the interpreter that first imports the module.
int64_t g_interpreter = -1;
// The module created by the first import, returned again on later ones.
PyObject* g_module = nullptr;
}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kelpra() {
  using namespace kp::py;
  static std::vector<const ClassEntry*> classes;
  static std::vector<const FnEntry*> functions;
  // The member lists are gathered only on the first call; if that fails, they are cleared so that
  // the next import gathers them again.
  if (g_module == nullptr && classes.empty() && functions.empty() && !kelpra_members(classes, functions)) {
    classes.clear();
    functions.clear();
    return nullptr;
  }
  const ModuleSpec members{"kelpra", classes.data(), classes.size(), functions.data(), functions.size()};
  return init_module(members, g_def, g_interpreter, g_module);
}
