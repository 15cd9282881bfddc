// Test-only entries over the packed samplers' settings: rows per block, the
// OpenBLAS count asked for, and the predecode decision with its two cached
// settings.
#include <tuple>

#include "py/bind.hpp"
#include "stats/bayes/bayes.hpp"

namespace kp::py::bayespackedfix {

const auto kRowBlock = function(sig("bayes_packed_row_block", arg<uint64_t>("n"), arg<uint64_t>("m")),
                                [](uint64_t n, uint64_t m) { return bayes::bayes_packed_row_block(n, m); });
KP_EXPORT_FUNCTION(bayes_packed_row_block, kRowBlock);

const auto kBlasThreads = function(sig("bayes_packed_blas_threads"), [] { return bayes::bayes_packed_blas_threads(); });
KP_EXPORT_FUNCTION(bayes_packed_blas_threads, kBlasThreads);

// (fits, enabled, max_mb) for n x m cells, in that order of reading.
const auto kPredecode = function(sig("bayes_packed_predecode", arg<uint64_t>("n"), arg<uint64_t>("m")),
                                 [](uint64_t n, uint64_t m) {
                                   const bool fits = bayes::bayes_packed_predecode_fits(n, m);
                                   return std::make_tuple(fits, bayes::bayes_packed_predecode_enabled(),
                                                          bayes::bayes_packed_predecode_max_mb());
                                 });
KP_EXPORT_FUNCTION(bayes_packed_predecode, kPredecode);

}  // namespace kp::py::bayespackedfix
