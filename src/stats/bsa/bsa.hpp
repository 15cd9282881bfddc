// Bulk segregant analysis: a tab-separated table of two bulks' allele depths,
// total depths and genotype qualities is read and filtered in a fixed order
// with a count per filter stage; every kept site gets the SNP index of each
// bulk, their difference, ED and the G statistic; the sites and their
// sliding-window smoothing (means, ED to a power, tricube-weighted G) are
// written as two tab-separated tables. Python-free; every failure is a
// kp::Error of the default kind carrying the run's message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace kp::bsa {

// The arguments of one run, in the Python function's order.
struct BsaParams {
  std::string input_path{};
  std::string bulk1{};
  std::string bulk2{};
  std::string out_prefix{};
  int64_t min_dp{0};
  int64_t min_gq{0};
  int64_t total_dp_min{0};
  int64_t total_dp_max{0};
  double ref_allele_freq{0.0};
  int64_t depth_difference{0};
  double window_mb{0.0};
  double step_mb{0.0};
  int32_t ed_power{4};
};

// One kept site (48 bytes): position as parsed, SNP indices of the two bulks,
// delta = idx2 - idx1, ED and G (NaN when the allele table is empty).
struct BsaSite {
  double pos;
  double idx1;
  double idx2;
  double delta;
  double ed;
  double g;
};

// A normalised chromosome label and its kept sites (input order until sorted).
struct BsaChromosome {
  std::string label;
  std::vector<BsaSite> sites;
};

// Chromosomes in order of their first kept site, with the label index.
struct BsaTable {
  std::vector<BsaChromosome> chroms;
  std::unordered_map<std::string, size_t> index;
};

// Rows dropped at each stage; every counted row adds to input_rows and to at
// most one other counter.
struct BsaCounters {
  uint64_t input_rows{0};
  uint64_t columns_available{0};
  uint64_t min_dp_bulk1{0};
  uint64_t min_dp_bulk2{0};
  uint64_t min_gq_bulk1{0};
  uint64_t min_gq_bulk2{0};
  uint64_t total_dp_min{0};
  uint64_t total_dp_max{0};
  uint64_t depth_difference{0};
  uint64_t ref_allele_freq{0};
  uint64_t valid_chr{0};
  uint64_t valid_pos{0};
  uint64_t kept_rows{0};
};

// (stage name, rows remaining, rows dropped), 13 entries from "input_rows" to "kept_rows".
using BsaFilterStats = std::vector<std::tuple<std::string, uint64_t, uint64_t>>;

struct BsaSites {
  BsaTable table;
  BsaCounters counters;
};

// Reads `input_path` in one pass on the calling thread: the header's
// columns, then every row through the filters. The window arguments are
// checked by the caller.
BsaSites bsa_read_filter_sites(const BsaParams& params);

// A DP, GQ or AD field: trimmed; "+"/"-" and digits within int64; else a
// finite decimal of magnitude at most 2^63, truncated toward zero and
// saturated; else none.
std::optional<int64_t> parse_i64_field(std::string_view field);

// A CHROM field: trimmed, upper-cased, a leading "CHR" removed and trimmed
// again; none for "", "NA", "NAN", "NULL"; a decimal number becomes the
// integer text of its truncated, saturated value (NaN: "0"); else the
// upper-cased text.
std::optional<std::string> normalize_chrom_label(std::string_view field);

// The G statistic of the 2 x 2 allele table of one site (NaN for an empty table).
double bsa_g_statistic(int64_t ad1, int64_t dp1, int64_t ad2, int64_t dp2);

BsaFilterStats bsa_filter_stats(const BsaCounters& c);

// Chromosome order: numeric labels by value first (NaN equal to anything),
// then text labels byte-wise. Negative, zero or positive.
int bsa_chrom_cmp(std::string_view a, std::string_view b);

// The window settings of one run.
struct BsaWindows {
  double window;       // window_mb * 1e6
  double half;         // window / 2
  double step;         // step_mb * 1e6
  uint64_t min_sites;  // max(5, window * 0.0001 truncated)
  int32_t power;       // exponent of ED
};
BsaWindows bsa_window_settings(const BsaParams& params);

// x to an integer power by square-and-multiply over the bits of |power|,
// starting from 1; a negative power gives the reciprocal.
double bsa_int_power(double x, int32_t power);

// n + 1 running sums, the first 0, added in order.
std::vector<double> prefix_sums_f64(const double* values, size_t n);

// The smooth table's lines of one chromosome whose sites are in position
// order, each ended by LF. Fails when a step does not move the window centre.
std::string bsa_smooth_chromosome(const BsaChromosome& chrom, double offset, const BsaWindows& w);

// The whole run: check, read, order, write both tables, return
// (raw path, smooth path, filter stats). Reading and writing happen on the
// calling thread; sorting and smoothing use the process-wide pool. A step
// whose window lines cannot fit in memory is refused before any window is
// made; the window centres are walked on the calling thread, which checks
// for Ctrl+C between batches of windows.
std::tuple<std::string, std::string, BsaFilterStats> bsa_preprocess_run(const BsaParams& params);

}  // namespace kp::bsa
