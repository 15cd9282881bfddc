// Folder stats/rulescan: one AND rule of a rule-input file scored, and rule
// searches run per group of genomic regions or per chromosome window.
//   rulescan.hpp      everything the folder offers:
//     windows.cpp       chromosome-label normalisation and the window geometry
//                       (site_windows_from_bin, bramblet_site_windows)
//     rule_load.cpp     the rule search's read-whole loaders and row gather
//     group_beam.cpp    feature ids of rows and the beam search that never
//                       puts two rows of one feature into a rule
//     eval.cpp          bramblet_eval_rule_bin
//     scans.cpp         bramblet_scan_groups_bin, bramblet_scan_windows_bin
//     window_scans.cpp  beam_scan_windows_binary_mcc_bin,
//                       beam_scan_windows_continuous_corr_bin
// Python (entries in py/stats/rulescan/rulescan_py.cpp): the five names above.
//
// Rows are the BitRowMatrix rows of stats/beam (sample k at bit k % 64 of
// word k / 64, bits at n_samples and above 0). Python-free. Failures are
// kp::Error whose text is the message the Python function raises; the
// bramblet_* functions give argument and response checks kind Value and
// everything else the default kind (RuntimeError); the beam_scan_* functions
// raise RuntimeError for all.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/values.hpp"
#include "io/site.hpp"
#include "stats/beam/beam.hpp"
#include "stats/bramblet/response.hpp"

namespace kp::rulescan {

using beam::BeamSearchResult;
using beam::BitRowMatrix;
using bramblet::ResponseKind;

// ---------------------------------------------------------------- windows

// One scan window: normalised chromosome label (or "ALL"), the file rows
// inside in window order (ascending position, then row), and its bounds
// (both included).
struct ChromWindow {
  std::string label;
  std::vector<uint64_t> rows;
  int32_t start = 0;
  int32_t end = 0;
};

// Trimmed of Unicode white space, then at most one suffix dropped: "_1" or
// "_2" from a text longer than 2 bytes, else "+" or "-" from one of at least
// 2 bytes (chr1_2 -> chr1, 3+ -> 3, chr1_1+ -> chr1_1, "_1" and "+" kept).
std::string normalize_window_chrom(std::string_view label);

// The window "ALL": rows 0 .. n_rows-1, start 0, end 0.
ChromWindow all_rows_window(uint64_t n_rows);

// The sliding windows of rows r < min(n_rows, sites.size()), chromosome by
// chromosome in first-met label order: centres first, first + step, ... while
// the centre is below the last position (and moves forward), bounds
// max(c - extension, first) and min(c + extension, last) in saturating 64-bit
// arithmetic, empty windows and windows repeating the previous one's row
// count, first and last row dropped; a chromosome that yields none gets one
// window [first, last + 1] of all its rows. Empty only when no row has a
// site. O(n log n) plus the windows' sizes.
std::vector<ChromWindow> windows_from_sites(std::span<const SiteRecord> sites, uint64_t n_rows, int64_t extension,
                                            int64_t step);

// The beam scans' windows of a rule-input file: "ALL" unless a site sidecar
// other than the file's own ".bin.site" exists beside it (stem + ".bsite",
// ".site", ".site.tsv", ".site.txt", ".site.csv", ".sites.tsv", ".sites.txt",
// ".sites.csv", ".bin.site", the first that exists wins); then the records
// the genotype resolver reads (its message on failure), no window for
// n_rows = 0, "ALL" without records.
std::vector<ChromWindow> site_windows_from_bin(const std::string& bin_path, uint64_t n_rows, int64_t extension,
                                               int64_t step);

// The rule scan's windows from the caller's records: "ALL" (rows 0 ..
// n_rows-1) without records or rows, otherwise windows_from_sites. Never
// empty.
std::vector<ChromWindow> bramblet_site_windows(std::span<const SiteRecord> sites, uint64_t n_rows,
                                               int64_t extension, int64_t step);

// ---------------------------------------------------------------- loaders

// Every row of the rule-input file, read whole into memory. Messages begin
// "bramblet::load_bin01_as_u64_words: ".
BitRowMatrix load_bin01_as_u64_words(const std::string& path);
// The listed rows (at least one) in list order. Messages begin
// "bramblet::load_bin01_selected_rows_as_u64_words: ".
BitRowMatrix load_bin01_selected_rows_as_u64_words(const std::string& path, std::span<const uint64_t> rows);
// The listed rows of a word matrix copied in list order. Message:
// "bramblet::gather_rows_by_indices: row index out of range: {row} >= {rows}".
std::vector<uint64_t> gather_rows_by_indices(std::span<const uint64_t> words, uint64_t row_words,
                                             std::span<const uint64_t> rows);

// ---------------------------------------------------------------- search

// One id per row r < n_rows: rows with a site record (r < sites.size()) are
// keyed by (normalised label, position) and numbered by first appearance from
// 0; rows without one get 0.
std::vector<uint64_t> feature_ids_for_rows(std::span<const SiteRecord> sites, uint64_t n_rows);

// The response of a rule search: the values (read for a continuous response)
// and, for a binary one, the 0/1 bytes.
struct Response {
  ResponseKind kind = ResponseKind::Continuous;
  std::span<const double> values;
  std::optional<std::span<const uint8_t>> bytes;
};

// Best AND of at most max_pick of the n_rows rows of `bits` (row_words words
// each). With group ids (one per row) a level-wise beam of its own where a
// rule holds at most one row per id, candidates ordered by score (NaN as minus
// infinity), then fewer rows, then the smaller row list; a longer rule
// replaces the best only with a strictly higher score. Without them the plain
// cores of stats/beam, whose messages pass unchanged. Own messages begin
// "bramblet::beam_search_and_with_group_exclusion: ". Runs on the calling
// thread with group ids; at most beam_width x n_rows scores per level.
BeamSearchResult beam_search_and_with_group_exclusion(std::span<const uint64_t> bits, uint64_t row_words,
                                                      uint64_t n_rows, uint64_t n_samples, const Response& y,
                                                      uint64_t max_pick, uint64_t beam_width,
                                                      std::optional<std::span<const uint64_t>> group_ids);

// ---------------------------------------------------------------- tolerant best

// The running best of a window scan. update() takes a searched window's score
// and picks: it becomes the best when there is none yet or, with NaN read as
// minus infinity, its score is higher, or within 1e-12 of the best with
// fewer picks (equal picks keep the earlier).
struct BestTracker {
  bool has = false;
  double score = 0.0;     // raw score of the best (NaN kept)
  uint64_t n_picks = 0;
  bool update(double s, uint64_t picks);
};

// ---------------------------------------------------------------- Python bodies

struct EvalRuleArgs {
  std::string bin_path;
  Contig<double, 1> y;
  std::vector<uint64_t> snp_indices;
  std::string response{"continuous"};
};
// (score, support, mask bytes): the score of the AND of the listed rows
// (binary: MCC with its sign; continuous: absolute correlation), its set-bit
// count and one byte 0/1 per sample. (-inf, 0, "") for no rows, before
// anything else is read.
std::tuple<double, uint64_t, std::vector<uint8_t>> eval_rule_bin(const EvalRuleArgs& a);

using GroupRegion = std::tuple<std::string, int32_t, int32_t>;
struct ScanGroupsArgs {
  std::string bin_path;
  Contig<double, 1> y_train;
  std::vector<std::vector<GroupRegion>> groups;
  std::string response{"continuous"};
  uint64_t max_pick{3};
  uint64_t beam_width{5};
  bool enforce_feature_exclusion{true};
};
// Per group: (group index, distinct rows, best score or -inf, best rule's
// file rows ascending).
using GroupResult = std::tuple<uint64_t, uint64_t, double, std::vector<uint64_t>>;
std::vector<GroupResult> scan_groups_bin(const ScanGroupsArgs& a);

struct ScanWindowsArgs {
  std::string bin_path;
  Contig<double, 1> y_train;
  std::string response{"continuous"};
  uint64_t max_pick{3};
  uint64_t beam_width{5};
  uint64_t extension{50000};
  std::optional<uint64_t> step;
  bool enforce_feature_exclusion{true};
};
// Per non-empty window: (window number from 1, label, start, end, rows,
// best score, best rule's file rows in window order).
using WindowResult = std::tuple<uint64_t, std::string, int32_t, int32_t, uint64_t, double, std::vector<uint64_t>>;
std::vector<WindowResult> scan_windows_bin(const ScanWindowsArgs& a);

struct BinaryWindowScanArgs {
  std::string bin_path;
  Contig<uint8_t, 1> y;
  uint64_t max_pick{3};
  uint64_t beam_width{5};
  uint64_t extension{50000};
  std::optional<uint64_t> step;
  bool return_window_results{false};
};
struct ContWindowScanArgs {
  std::string bin_path;
  Contig<double, 1> y;
  uint64_t max_pick{3};
  uint64_t beam_width{5};
  uint64_t extension{50000};
  std::optional<uint64_t> step;
  bool return_window_results{false};
};
// (best rule's file rows, best score, label, start, end, rows in the best
// window, windows searched, per-window results when asked for).
using WindowScanOutput = std::tuple<std::vector<uint64_t>, double, std::string, int32_t, int32_t, uint64_t, uint64_t,
                                    std::vector<WindowResult>>;
WindowScanOutput scan_windows_binary_mcc_bin(const BinaryWindowScanArgs& a);
WindowScanOutput scan_windows_continuous_corr_bin(const ContWindowScanArgs& a);

}  // namespace kp::rulescan
