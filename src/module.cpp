// The module entry: the class and function tables in registration order.
// A function or class is listed here once its body exists.
#include <initializer_list>

#include "py/bind.hpp"

namespace kp::py {
// Classes, in registration order.
extern const ClassEntry cls_site_info;

// Functions, in registration order.
extern const FnEntry fn_popcount;
extern const FnEntry fn_and_popcount;
extern const FnEntry fn_bitand_assign;
extern const FnEntry fn_bitor_into;
extern const FnEntry fn_bitnot_masked;
extern const FnEntry fn_load_bed_2bit_packed;
extern const FnEntry fn_scan_bed_2bit_packed_stats;
extern const FnEntry fn_prepare_bed_2bit_packed;
extern const FnEntry fn_load_bed_u8_matrix;
extern const FnEntry fn_grm_sim_bench_f32;
extern const FnEntry fn_vexo_sgemm_backend;
extern const FnEntry fn_vexo_eigh_lapack_backend;
extern const FnEntry fn_vexo_blas_set_num_threads;
extern const FnEntry fn_vexo_blas_get_num_threads;
extern const FnEntry fn_vexo_eigh_debug_f64;
extern const FnEntry fn_vexo_eigh_from_array_f64;
extern const FnEntry fn_vexo_eigh_from_matrix_file_f64;
extern const FnEntry fn_vexo_eigh_from_array_f64_inplace;
extern const FnEntry fn_grm_packed_bed_f32;
extern const FnEntry fn_grm_stream_bed_f32;
extern const FnEntry fn_grm_stream_bed_f32_to_npy;
extern const FnEntry fn_grm_packed_f32;
extern const FnEntry fn_grm_packed_f32_with_stats;
extern const FnEntry fn_grm_packed_f64_with_stats;
}  // namespace kp::py

namespace {
using namespace kp::py;

const std::initializer_list<const ClassEntry*> kClasses = {
    &cls_site_info,
};

const std::initializer_list<const FnEntry*> kFunctions = {
    // Numeric base: bit vectors.
    &fn_popcount,
    &fn_and_popcount,
    &fn_bitand_assign,
    &fn_bitor_into,
    &fn_bitnot_masked,
    // Packed genotype matrix: loading, statistics scan, preparation, byte matrix.
    &fn_load_bed_2bit_packed,
    &fn_scan_bed_2bit_packed_stats,
    &fn_prepare_bed_2bit_packed,
    &fn_load_bed_u8_matrix,
    // Relationship matrices: kernel benchmark.
    &fn_grm_sim_bench_f32,
    // Numeric base: BLAS back end and eigen-decomposition.
    &fn_vexo_sgemm_backend,
    &fn_vexo_eigh_lapack_backend,
    &fn_vexo_blas_set_num_threads,
    &fn_vexo_blas_get_num_threads,
    &fn_vexo_eigh_debug_f64,
    &fn_vexo_eigh_from_array_f64,
    &fn_vexo_eigh_from_matrix_file_f64,
    &fn_vexo_eigh_from_array_f64_inplace,
    // Relationship matrices.
    &fn_grm_packed_bed_f32,
    &fn_grm_stream_bed_f32,
    &fn_grm_stream_bed_f32_to_npy,
    &fn_grm_packed_f32,
    &fn_grm_packed_f32_with_stats,
    &fn_grm_packed_f64_with_stats,
};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "kelpra", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
int64_t g_interpreter = -1;
PyObject* g_module = nullptr;

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kelpra() {
  const ModuleSpec spec{"kelpra", kClasses.begin(), kClasses.size(), kFunctions.begin(), kFunctions.size()};
  return init_module(spec, g_def, g_interpreter, g_module);
}
