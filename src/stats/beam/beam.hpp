// Folder stats/beam: AND-rule beam searches over bit rows.
//   beam.hpp        everything the folder offers:
//     load.cpp        BitRowMatrix (rule-input rows widened to 64-bit words)
//                     and its loaders, row gather and argument check
//     and_count.cpp   the AND-count kernel (and_count_avx2.cpp: its AVX2 form)
//                     and the process-wide KELPRA_BEAM_* switches
//     mcc.cpp         beam search by Matthews correlation (binary response)
//     corr.cpp        beam search by absolute correlation (continuous response)
//     entries.cpp     the bodies of the four Python functions
// Python (entries in py/stats/beam/beam_py.cpp):
//   beam_search_and_binary_mcc_bin, beam_search_and_binary_mcc_bin_indices,
//   beam_search_and_continuous_corr_bin,
//   beam_search_and_continuous_corr_bin_indices.
//
// A search extends, level by level, every rule of its beam by one row of
// higher index and keeps the beam_width best rules. Candidate orders are
// total (score descending with NaN as minus infinity, then fixed
// tie-breaks), so the beam of a level is the beam_width best of its children
// whatever the thread count or the merge order.
//
// Python-free. Failures are kp::Error (RuntimeError at the entries) whose text
// begins with the failing operation's name; broken internal preconditions
// are KP_CHECK faults.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/values.hpp"

namespace kp::beam {

// ---------------------------------------------------------------- matrix

// n_rows rows of row_words words, row-major; sample k at bit k % 64 of word
// k / 64; bits at n_samples and above are 0.
struct BitRowMatrix {
  std::vector<uint64_t> words;
  uint64_t row_words = 0;
  uint64_t n_rows = 0;
  uint64_t n_samples = 0;
};

// Every row of the rule-input file at `path`. Messages begin
// "load_bin01_as_u64_words: ".
BitRowMatrix load_bin01_as_u64_words(const std::string& path);
// The listed rows in list order (repeats allowed). An empty list fails before
// the file is opened. Messages begin "load_bin01_selected_rows_as_u64_words: ".
BitRowMatrix load_bin01_selected_rows_as_u64_words(const std::string& path, std::span<const uint64_t> row_indices);
// The listed rows of a word matrix with row_words words per row.
std::vector<uint64_t> gather_rows_by_indices(std::span<const uint64_t> words, uint64_t row_words,
                                             std::span<const uint64_t> row_indices);
// The search cores' matrix check; returns ceil(n_samples / 64), the words of
// each row a search reads. Messages begin "<name>: ".
uint64_t check_bit_matrix_args(uint64_t bits_len, uint64_t row_words, uint64_t n_rows, uint64_t n_samples,
                               const std::string& name);

// ---------------------------------------------------------------- kernels and switches

// dest <- a AND row over the words covering n_bits samples (the tail word also
// masked to its low n_bits % 64 bits; later words of dest untouched);
// returns (set bits of dest, set bits of dest AND ybits) over those words.
// dest may be a (in-place form). Every span holds at least ceil(n_bits / 64)
// words (internal error otherwise). The AVX2 form runs from 1024 samples when
// allow_simd and the processor has it; both forms give identical results.
std::pair<uint64_t, uint64_t> and_count_into(std::span<uint64_t> dest, std::span<const uint64_t> a,
                                             std::span<const uint64_t> row, std::span<const uint64_t> ybits,
                                             uint64_t n_bits, bool allow_simd);
// The in-place form: dest <- dest AND row.
std::pair<uint64_t, uint64_t> and_count_with_y(std::span<uint64_t> dest, std::span<const uint64_t> row,
                                               std::span<const uint64_t> ybits, uint64_t n_bits, bool allow_simd);

// Process-wide switches, each read from the environment once per process.
bool beam_force_scalar();  // KELPRA_BEAM_FORCE_SCALAR
bool beam_disable_bnb();   // KELPRA_BEAM_DISABLE_BNB
bool beam_force_bnb();     // KELPRA_BEAM_FORCE_BNB

// ---------------------------------------------------------------- searches

// The best rule: its rows ascending, its AND vector (ceil(n_samples / 64)
// words) and its score.
struct BeamSearchResult {
  std::vector<uint64_t> indices;
  std::vector<uint64_t> bits;
  double score = 0.0;
};

// Best AND of at most max_pick rows by Matthews correlation with the binary
// y (only y[0..n_samples) read, each 0 or 1). Branch-and-bound on a bound of
// the MCC any extension can reach, automatically for sparse matrices of at
// least 128 rows. Levels of 100000 (entry, row) pairs or more run on the
// process-wide pool. Messages begin "beam_search_and_binary_mcc: ".
BeamSearchResult beam_search_and_binary_mcc(std::span<const uint8_t> y, std::span<const uint64_t> words,
                                            uint64_t row_words, uint64_t n_rows, uint64_t n_samples,
                                            uint64_t max_pick, uint64_t beam_width);

// Best AND of at most max_pick rows by absolute Pearson correlation of its
// indicator with y (finite values). Messages begin
// "beam_search_and_continuous_abs_corr: " (response) or
// "beam_search_and_with_score: " (the rest).
BeamSearchResult beam_search_and_continuous_abs_corr(std::span<const double> y, std::span<const uint64_t> words,
                                                     uint64_t row_words, uint64_t n_rows, uint64_t n_samples,
                                                     uint64_t max_pick, uint64_t beam_width);

// The MCC bound of an extension of a rule with tp true positives: the MCC of
// TP = tp, FP = 0, TN = all negatives. NaN reads as minus infinity.
double mcc_extension_bound(uint64_t tp, uint64_t p, uint64_t n);

// ---------------------------------------------------------------- Python bodies

struct BinSearchArgs {
  std::string bin_path;
  Contig<uint8_t, 1> y;
  uint64_t max_pick{3};
  uint64_t beam_width{128};
};
struct BinSearchContArgs {
  std::string bin_path;
  Contig<double, 1> y;
  uint64_t max_pick{3};
  uint64_t beam_width{128};
};
struct BinSearchIndicesArgs {
  std::string bin_path;
  Contig<uint8_t, 1> y;
  std::vector<uint64_t> snp_indices;
  uint64_t max_pick{3};
  uint64_t beam_width{128};
};
struct BinSearchContIndicesArgs {
  std::string bin_path;
  Contig<double, 1> y;
  std::vector<uint64_t> snp_indices;
  uint64_t max_pick{3};
  uint64_t beam_width{128};
};

// (rows of the best rule, its score).
using SearchOutput = std::pair<std::vector<uint64_t>, double>;
SearchOutput beam_search_and_binary_mcc_bin(const BinSearchArgs& a);
SearchOutput beam_search_and_continuous_corr_bin(const BinSearchContArgs& a);
SearchOutput beam_search_and_binary_mcc_bin_indices(const BinSearchIndicesArgs& a);
SearchOutput beam_search_and_continuous_corr_bin_indices(const BinSearchContIndicesArgs& a);

}  // namespace kp::beam
