// Test-only entry over the 2-bit decode family: every form of it on one row,
// so that tests can compare them bit for bit with each other and with NumPy.
#include <span>
#include <tuple>
#include <vector>

#include "core/selection.hpp"
#include "math/bedmath.hpp"
#include "py/bind.hpp"

namespace kp::py::decodefix {
namespace {

using bedmath::CodeValueTableF32;
using bedmath::CodeValueTableF64;

OwnedArray<float> f32(const std::vector<float>& v) { return OwnedArray<float>::from_vector(v); }

CodeValueTableF32 table_of(ArrayRef<float, 1> t) {
  std::vector<float> v = t.to_vector();
  if (v.size() != 4) fail("table must hold 4 values");
  return {v[0], v[1], v[2], v[3]};
}

// Whole-row forms of a row of n samples: auto, portable, AVX2 (empty without
// AVX2), byte quads, float64, the per-sample codes, then the accumulation
// into `acc` (portable, AVX2).
const auto kWholeForms = function(
    sig("dec_whole_forms", arg<Bytes>("row"), arg<uint64_t>("n"), arg<ArrayRef<float, 1>>("table"),
        arg<ArrayRef<float, 1>>("acc")),
    [](Bytes row_b, uint64_t n, ArrayRef<float, 1> table_a, ArrayRef<float, 1> acc_a) {
      const std::span<const uint8_t> row(row_b.data.data(), row_b.data.size());
      const CodeValueTableF32 t = table_of(table_a);
      const CodeValueTableF64 t64 = {t[0], t[1], t[2], t[3]};
      const auto& codes = bedmath::packed_byte_code_table();
      const bool avx2 = bedmath::cpu_has_avx2();
      if (row.size() < (n + 3) / 4) fail("row too short");

      std::vector<float> dispatched(n), portable(n), vector(avx2 ? n : 0), quads(n);
      std::vector<double> wide(n);
      bedmath::decode_packed_row_lut_f32(row, n, codes, t, dispatched);
      bedmath::decode_packed_row_lut_f32_portable(row.data(), n / 4, codes, t.data(), portable.data());
      if (avx2) bedmath::decode_packed_row_lut_f32_avx2(row.data(), n / 4, codes, t.data(), vector.data());
      for (uint64_t k = 4 * (n / 4); k < n; ++k) {
        portable[k] = t[bedmath::packed_code(row.data(), k)];
        if (avx2) vector[k] = portable[k];
      }
      bedmath::decode_packed_row_quads_f32(row, n, bedmath::byte_quad_table_f32(t), quads);
      bedmath::decode_packed_row_lut_f64(row, n, codes, t64, wide);
      std::vector<uint8_t> code(n);
      for (uint64_t k = 0; k < n; ++k) code[k] = static_cast<uint8_t>(bedmath::packed_code(row.data(), k));

      std::vector<float> acc = acc_a.to_vector();
      if (acc.size() != n) fail("acc must hold n values");
      std::vector<float> add_portable = acc, add_vector = acc;
      bedmath::accumulate_packed_row_lut_f32(row, t, add_portable, false);
      bedmath::accumulate_packed_row_lut_f32(row, t, add_vector, true);
      return std::make_tuple(f32(dispatched), f32(portable), f32(vector), f32(quads),
                             OwnedArray<double>::from_vector(wide), OwnedArray<uint8_t>::from_vector(code),
                             f32(add_portable), f32(add_vector));
    });

// Selection forms of `samples` over a row of n samples: subset portable,
// subset AVX2 (empty without AVX2), the dispatched selected decode, then the
// accumulation of positions first .. into `acc` (portable, AVX2).
const auto kSelectionForms = function(
    sig("dec_selection_forms", arg<Bytes>("row"), arg<uint64_t>("n"), arg<std::vector<uint64_t>>("samples"),
        arg<ArrayRef<float, 1>>("table"), arg<uint64_t>("first"), arg<ArrayRef<float, 1>>("acc")),
    [](Bytes row_b, uint64_t n, std::vector<uint64_t> samples, ArrayRef<float, 1> table_a, uint64_t first,
       ArrayRef<float, 1> acc_a) {
      const std::span<const uint8_t> row(row_b.data.data(), row_b.data.size());
      const CodeValueTableF32 t = table_of(table_a);
      const bool avx2 = bedmath::cpu_has_avx2();
      const SampleSelection sel = make_sample_selection(std::move(samples), n);
      std::vector<float> portable(sel.size()), vector(avx2 ? sel.size() : 0), dispatched(sel.size());
      bedmath::decode_packed_subset_lut_f32_portable(row, sel, t, portable);
      if (avx2) bedmath::decode_packed_subset_lut_f32(row, sel, t, vector);
      bedmath::decode_selected_row_f32(row, sel, t, dispatched);
      std::vector<float> acc = acc_a.to_vector();
      std::vector<float> add_portable = acc, add_vector = acc;
      bedmath::accumulate_selected_row_f32(row, sel, first, t, add_portable, false);
      bedmath::accumulate_selected_row_f32(row, sel, first, t, add_vector, true);
      return std::make_tuple(sel.whole, f32(portable), f32(vector), f32(dispatched), f32(add_portable),
                             f32(add_vector));
    });

}  // namespace

KP_EXPORT_FUNCTION(dec_whole_forms, kWholeForms);
KP_EXPORT_FUNCTION(dec_selection_forms, kSelectionForms);

}  // namespace kp::py::decodefix
