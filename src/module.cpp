// The module entry: the class and function tables in registration order.
// A function or class is listed here once its body exists.
#include <initializer_list>

#include "py/bind.hpp"

namespace kp::py {
// Classes, in registration order.
extern const ClassEntry cls_site_info;

// Functions, in registration order.
extern const FnEntry fn_load_bed_2bit_packed;
extern const FnEntry fn_scan_bed_2bit_packed_stats;
extern const FnEntry fn_prepare_bed_2bit_packed;
extern const FnEntry fn_load_bed_u8_matrix;
}  // namespace kp::py

namespace {
using namespace kp::py;

const std::initializer_list<const ClassEntry*> kClasses = {
    &cls_site_info,
};

const std::initializer_list<const FnEntry*> kFunctions = {
    &fn_load_bed_2bit_packed,
    &fn_scan_bed_2bit_packed_stats,
    &fn_prepare_bed_2bit_packed,
    &fn_load_bed_u8_matrix,
};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "kelpra", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
int64_t g_interpreter = -1;
PyObject* g_module = nullptr;

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kelpra() {
  const ModuleSpec spec{"kelpra", kClasses.begin(), kClasses.size(), kFunctions.begin(), kFunctions.size()};
  return init_module(spec, g_def, g_interpreter, g_module);
}
