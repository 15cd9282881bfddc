// The selection and filter arguments of the genotype readers and filters:
// conversions of their values (plain Python tuples) and the parameter groups
// that recur across signatures. Each group is written for a struct S with the
// group's members.
#pragma once

#include <tuple>

#include "io/gfreader/gfreader.hpp"
#include "py/bind.hpp"

namespace kp::py {

namespace detail {
// A value built from a tuple of fixed length, with the tuple's messages.
template <class T, class Tuple, auto Make>
struct FromTuple {
  static bool convert(PyObject* o, T& out, const char* name, BorrowScope& b) {
    Tuple t;
    if (!FromPy<Tuple>::convert(o, t, name, b)) return false;
    out = std::apply(Make, std::move(t));
    return true;
  }
};
inline gf::SnpRange make_snp_range(uint64_t start, uint64_t end) { return {start, end}; }
inline gf::ChromRange make_chrom_range(std::string chrom, int32_t start, int32_t end) {
  return {std::move(chrom), start, end};
}
inline gf::ChromPos make_chrom_pos(std::string chrom, int32_t pos) { return {std::move(chrom), pos}; }
}  // namespace detail

// (start, end) rows, end exclusive.
template <>
struct FromPy<gf::SnpRange> : detail::FromTuple<gf::SnpRange, std::tuple<uint64_t, uint64_t>, &detail::make_snp_range> {
};
// (chromosome, start, end), both inclusive.
template <>
struct FromPy<gf::ChromRange>
    : detail::FromTuple<gf::ChromRange, std::tuple<std::string, int32_t, int32_t>, &detail::make_chrom_range> {};
// (chromosome, position).
template <>
struct FromPy<gf::ChromPos>
    : detail::FromTuple<gf::ChromPos, std::tuple<std::string, int32_t>, &detail::make_chrom_pos> {};

namespace detail {
// Their converters, compiled once in selection_py.cpp.
#define KP_SELECTION_TYPES(X)                                                  \
  X(std::optional<gf::SnpRange>)                                               \
  X(std::optional<gf::ChromRange>) X(std::optional<std::vector<gf::ChromPos>>) \
      X(std::optional<std::vector<gf::ChromRange>>)
#define KP_SELECTION_EXTERN(...) \
  extern template bool convert_into<__VA_ARGS__>(PyObject*, void*, const char*, BorrowScope&);
KP_SELECTION_TYPES(KP_SELECTION_EXTERN)
#undef KP_SELECTION_EXTERN
}  // namespace detail

// Rows and samples by index, range, site or id, each None by default:
// snp_range, snp_indices, bim_range, snp_sites, sample_ids, sample_indices.
template <class S>
auto row_selection_group() {
  return group(KP_OPT(S, snp_range), KP_OPT(S, snp_indices), KP_OPT(S, bim_range), KP_OPT(S, snp_sites),
               KP_OPT(S, sample_ids), KP_OPT(S, sample_indices));
}

// Sites by chromosome and position: chr_keys, bp_min, bp_max, ranges (None by default).
template <class S>
auto site_range_group() {
  return group(KP_OPT(S, chr_keys), KP_OPT(S, bp_min), KP_OPT(S, bp_max), KP_OPT(S, ranges));
}

// The chunk readers' quality filters, None meaning the reader's default:
// maf_threshold, max_missing_rate, fill_missing.
template <class S>
auto chunk_filter_group() {
  return group(KP_OPT(S, maf_threshold), KP_OPT(S, max_missing_rate), KP_OPT(S, fill_missing));
}

// The genetic model and its heterozygosity threshold: model, het_threshold (None by default).
template <class S>
auto model_group() {
  return group(KP_OPT(S, model), KP_OPT(S, het_threshold));
}

}  // namespace kp::py
