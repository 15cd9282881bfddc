// The module entry. Every class and function adds itself to the registry when
// its body exists (KP_EXPORT_CLASS / KP_EXPORT_FUNCTION); the module takes
// them in the order of these lists, classes first.
#include <cstring>
#include <string>
#include <vector>

#include "py/bind.hpp"

namespace {
using namespace kp::py;

const char* const kClassOrder[] = {
    "BedChunkReader", "BedMmapReader", "NpyMmapReader", "VcfChunkReader", "HmpChunkReader", "TxtChunkReader",
    "PlinkStreamWriter", "VcfStreamWriter", "HmpStreamWriter", "GwasAssocTsvWriter", "SimChunkGenerator",
    "SimEngine", "SimTraitAccumulator", "SiteInfo", "PyMergeStats", "PyConvertStats",
};

const char* const kFunctionOrder[] = {
    "popcount", "and_popcount", "bitand_assign", "bitor_into", "bitnot_masked", "score_binary_ba",
    "score_binary_mcc", "score_binary_ba_mcc_batch", "score_cont_mean_diff", "score_cont_corr",
    "score_cont_mean_diff_corr_batch", "beam_search_and_binary_mcc_bin", "beam_search_and_binary_mcc_bin_indices",
    "beam_scan_windows_binary_mcc_bin", "beam_search_and_continuous_corr_bin",
    "beam_search_and_continuous_corr_bin_indices", "beam_scan_windows_continuous_corr_bin", "merge_genotypes",
    "convert_genotypes", "count_vcf_snps", "count_hmp_snps", "load_bed_2bit_packed", "scan_bed_2bit_packed_stats",
    "prepare_bed_2bit_packed", "load_bed_u8_matrix", "load_site_info", "gfd_packbits_from_dosage_block",
    "sim_trait_accumulate_i8_f32", "load_gwas_triplet_fast", "glmf32", "glmf32_full", "glm_ixx_from_x_qr",
    "glmf32_packed", "glmf32_packed_assoc", "glmf32_packed_assoc_to_tsv", "lm_stream_bed_to_tsv",
    "grm_sim_bench_f32", "bed_packed_row_flip_mask", "bed_packed_decode_rows_f32", "bed_packed_decode_stats_f64",
    "bed_packed_ld_prune_maf_priority", "bed_ldblock_r2_vexo", "packed_prune_kernel_stats",
    "bed_prune_to_plink_vexo", "bed_packed_signed_hash_f32", "bed_packed_signed_hash_ztz_stats_f64",
    "bed_packed_signed_hash_kernels_f64", "bed_filter_stream_to_plink_vexo", "bed_filter_to_plink_vexo",
    "bed_mmap_filter_to_plink_vexo", "cross_grm_times_alpha_packed_f64", "packed_malpha_f64",
    "packed_malpha_mode_f64", "he_pcg_bed", "rrblup_pcg_bed", "gblup_reml_packed_bed", "vexo_sgemm_backend",
    "vexo_eigh_lapack_backend", "vexo_blas_set_num_threads", "vexo_blas_get_num_threads", "vexo_eigh_debug_f64",
    "vexo_eigh_from_array_f64", "vexo_eigh_from_matrix_file_f64", "vexo_eigh_from_array_f64_inplace",
    "top_fit_model", "top_rank_to_target_sample", "top_rank_to_target_values", "grm_packed_bed_f32",
    "grm_stream_bed_f32", "grm_stream_bed_f32_to_npy", "grm_packed_f32", "grm_packed_f32_with_stats",
    "grm_packed_f64_with_stats", "packed_mtm_f64", "farmcpu_q_packed_grm_pca_f32", "farmcpu_rem_dense",
    "farmcpu_rem_packed", "farmcpu_super_dense", "farmcpu_super_packed", "farmcpu_packed_to_tsv",
    "gwas_packed_unified_to_tsv", "gwas_trait_model_dispatch_v2", "gwas_trait_model_schedule",
    "gwas_lmm_lm_null_lrt_decision", "farmcpu_write_assoc_tsv", "lmm_reml_null_f32", "ml_loglike_null_f32",
    "ai_reml_null_f64", "ai_reml_multi_f64", "lmm_reml_chunk_f32", "lmm_reml_chunk_from_snp_f32",
    "lmm_assoc_chunk_f32", "lmm_assoc_chunk_from_snp_f32", "lmm_rotate_x_y_with_ut_f64",
    "lmm_reml_assoc_packed_f32", "lmm_reml_assoc_packed_f32_to_tsv", "fastlmm_assoc_chunk_f32",
    "fastlmm_assoc_packed_f32", "fastlmm_assoc_packed_f32_to_tsv", "fastlmm_reml_null_f32",
    "fastlmm_reml_chunk_f32", "bayesa", "bayesb", "bayescpi", "bayesa_packed", "bayesb_packed", "bayescpi_packed",
    "admx_multiply_at_omega", "admx_multiply_a_omega", "admx_multiply_at_omega_inplace",
    "admx_multiply_a_omega_inplace", "admx_rsvd_power_step_inplace", "admx_rsvd_stream", "admx_rsvd_stream_sample",
    "rsvd_packed_subset", "admx_allele_frequency", "admx_loglikelihood", "admx_loglikelihood_f32", "admx_rmse_f32",
    "admx_rmse_f64", "admx_kl_divergence", "admx_map_q_f32", "admx_map_p_f32", "admx_em_step",
    "admx_em_step_inplace", "admx_em_step_inplace_f32", "admx_adam_update_p", "admx_adam_update_q",
    "admx_adam_update_p_inplace", "admx_adam_update_q_inplace", "admx_adam_update_p_inplace_f32",
    "admx_adam_update_q_inplace_f32", "admx_adam_optimize_f32", "admx_set_threads", "fit_best_and_not",
    "bramblet_ml_feature_scores", "bramblet_ml_select_topk", "bramblet_subset_bin_samples",
    "bramblet_scan_groups_bin", "bramblet_scan_windows_bin", "bramblet_eval_rule_bin", "bramblet_prepare_input_bin",
    "preprocess_bsa", "geno_chunk_to_alignment_u8", "geno_chunk_to_alignment_u8_siteinfo",
    "geno_chunk_to_alignment_u8_sites", "nj_newick_from_alignment_u8", "nj_newick_from_distance_matrix",
    "ml_newick_from_alignment_u8",
};

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "kelpra", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};
int64_t g_interpreter = -1;
PyObject* g_module = nullptr;

// Orders the registered entries by `order`; false with SystemError set when an
// entry is registered twice or under a name the lists do not know.
template <class Entry, class NameOf, size_t N>
bool ordered(const std::vector<const Entry*>& registered, const char* const (&order)[N], NameOf name_of,
             std::vector<const Entry*>& out) {
  std::vector<bool> used(registered.size(), false);
  for (const char* name : order) {
    for (size_t i = 0; i < registered.size(); ++i) {
      if (std::strcmp(name_of(registered[i]), name) != 0) continue;
      if (used[i] || (!out.empty() && std::strcmp(name_of(out.back()), name) == 0)) {
        PyErr_Format(PyExc_SystemError, "kelpra member registered twice: %s", name);
        return false;
      }
      used[i] = true;
      out.push_back(registered[i]);
    }
  }
  for (size_t i = 0; i < registered.size(); ++i) {
    if (!used[i]) {
      PyErr_Format(PyExc_SystemError, "kelpra member not in the registration order: %s", name_of(registered[i]));
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kelpra() {
  static std::vector<const ClassEntry*> classes;
  static std::vector<const FnEntry*> functions;
  if (g_module == nullptr && classes.empty() && functions.empty()) {
    if (!ordered(registered_classes(), kClassOrder, [](const ClassEntry* c) { return c->name; }, classes) ||
        !ordered(registered_functions(), kFunctionOrder, [](const FnEntry* f) { return f->def.ml_name; }, functions)) {
      classes.clear();
      functions.clear();
      return nullptr;
    }
  }
  const ModuleSpec spec{"kelpra", classes.data(), classes.size(), functions.data(), functions.size()};
  return init_module(spec, g_def, g_interpreter, g_module);
}
