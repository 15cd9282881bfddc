// Bodies of the four Python beam searches on a rule-input file.
#include <string>

#include "stats/beam/beam.hpp"

namespace kp::beam {

namespace {

std::string num(uint64_t v) { return std::to_string(v); }

// Reports a short y under the entry's own name and the file's sample count. This runs before the
// search's own length check.
void check_binary_length(const char* fn, size_t y_len, uint64_t n_samples) {
  if (y_len < n_samples)
    fail(std::string(fn) + ": y length=" + num(y_len) + " is smaller than bin n_samples=" + num(n_samples));
}

SearchOutput binary(const BitRowMatrix& m, std::span<const uint8_t> y, uint64_t max_pick, uint64_t beam_width) {
  BeamSearchResult r =
      beam_search_and_binary_mcc(y, m.words, m.row_words, m.n_rows, m.n_samples, max_pick, beam_width);
  return {std::move(r.indices), r.score};
}

SearchOutput continuous(const BitRowMatrix& m, std::span<const double> y, uint64_t max_pick, uint64_t beam_width) {
  BeamSearchResult r =
      beam_search_and_continuous_abs_corr(y, m.words, m.row_words, m.n_rows, m.n_samples, max_pick, beam_width);
  return {std::move(r.indices), r.score};
}

// Local rows of the selected matrix back to the file's row numbers.
SearchOutput to_global(SearchOutput out, const std::vector<uint64_t>& snp_indices) {
  // The search numbers rows by their position in snp_indices. E.g. snp_indices {40, 7, 12} and a
  // result of {0, 2} give {40, 12}, which need not be ascending.
  for (uint64_t& j : out.first) {
    KP_CHECK(j < snp_indices.size(), "beam search: selected row out of range");
    j = snp_indices[j];
  }
  return out;
}

}  // namespace

// The whole file is loaded, so the rows in the result are already file row numbers.
SearchOutput beam_search_and_binary_mcc_bin(const BinSearchArgs& a) {
  const BitRowMatrix m = load_bin01_as_u64_words(a.bin_path);
  check_binary_length("beam_search_and_binary_mcc_bin", a.y.size(), m.n_samples);
  return binary(m, a.y.span(), a.max_pick, a.beam_width);
}

SearchOutput beam_search_and_continuous_corr_bin(const BinSearchContArgs& a) {
  const BitRowMatrix m = load_bin01_as_u64_words(a.bin_path);
  // No length check here: the continuous search checks y itself, under its own name.
  return continuous(m, a.y.span(), a.max_pick, a.beam_width);
}

SearchOutput beam_search_and_binary_mcc_bin_indices(const BinSearchIndicesArgs& a) {
  // Only the listed rows are loaded, in list order, so the search sees a matrix of
  // snp_indices.size() rows.
  const BitRowMatrix m = load_bin01_selected_rows_as_u64_words(a.bin_path, a.snp_indices);
  check_binary_length("beam_search_and_binary_mcc_bin_indices", a.y.size(), m.n_samples);
  return to_global(binary(m, a.y.span(), a.max_pick, a.beam_width), a.snp_indices);
}

SearchOutput beam_search_and_continuous_corr_bin_indices(const BinSearchContIndicesArgs& a) {
  const BitRowMatrix m = load_bin01_selected_rows_as_u64_words(a.bin_path, a.snp_indices);
  return to_global(continuous(m, a.y.span(), a.max_pick, a.beam_width), a.snp_indices);
}

}  // namespace kp::beam
