// The run: chromosome order, genome offsets, the per-site table, the window
// smoothing and the smoothed table, written whole through temporary files.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include <sys/resource.h>
#include <unistd.h>

#include <oneapi/tbb/parallel_for.h>

#include "core/common.hpp"
#include "core/output_file.hpp"
#include "core/paths.hpp"
#include "core/text/text.hpp"
#include "core/values.hpp"
#include "io/gfcore/gfcore.hpp"
#include "io/gfreader/plink_writer.hpp"
#include "stats/bsa/bsa.hpp"

namespace kp::bsa {
namespace {

// One member of the call's output group, written through the shared buffered
// writer; a failure names the step ("failed to write raw data: <OS text>").
class WholeFileOutput {
 public:
  WholeFileOutput(OutputGroup& group, const std::string& path) {
    try {
      out_ = gf::BufferedFile(gf::FileHandle(group.add(path).release()), kBuffer);
    } catch (const Error& e) {
      fail("failed to create " + path + ": " + e.what());
    }
  }
  void write(std::string_view s, const char* step) {
    try {
      out_.write(s);
    } catch (const Error& e) {
      fail(std::string("failed to write ") + step + ": " + e.what());
    }
  }
  // Flushes and closes, so that the group can rename the file.
  void close(const char* step) {
    try {
      out_.close();
    } catch (const Error& e) {
      fail(std::string("failed to flush ") + step + " writer: " + e.what());
    }
  }

 private:
  static constexpr size_t kBuffer = 8192;
  gf::BufferedFile out_;
};

// One row of the per-site table (with its LF).
void append_raw_row(std::string& out, const std::string& label, double offset, const BsaSite& s) {
  out += label;
  out += '\t';
  text::append_fixed(out, offset + s.pos, 4);
  out += '\t';
  text::append_fixed(out, s.pos, 4);
  for (double v : {s.idx1, s.idx2, s.delta, s.ed, s.g}) {
    out += '\t';
    text::append_fixed(out, v, 6);
  }
  out += '\n';
}

std::optional<double> numeric_label(std::string_view s) { return text::parse_f64(s); }

}  // namespace

int bsa_chrom_cmp(std::string_view a, std::string_view b) {
  const auto na = numeric_label(a), nb = numeric_label(b);
  if (na && nb) {
    if (std::isnan(*na) || std::isnan(*nb)) return 0;
    return *na < *nb ? -1 : *na > *nb ? 1 : 0;
  }
  if (na) return -1;
  if (nb) return 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

BsaWindows bsa_window_settings(const BsaParams& p) {
  BsaWindows w;
  w.window = p.window_mb * 1000000.0;
  w.half = 0.5 * w.window;
  w.step = p.step_mb * 1000000.0;
  const double per = w.window * 0.0001;  // truncated, saturated to u64
  const uint64_t floor_sites =
      per >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(per);
  w.min_sites = std::max<uint64_t>(5, floor_sites);
  w.power = p.ed_power;
  return w;
}

double bsa_int_power(double x, int32_t power) {
  uint64_t e = power < 0 ? uint64_t{0} - static_cast<uint64_t>(static_cast<int64_t>(power)) : static_cast<uint64_t>(power);
  double result = 1.0, base = x;
  while (e) {
    if (e & 1) result *= base;
    e >>= 1;
    if (e) base *= base;
  }
  return power < 0 ? 1.0 / result : result;
}

std::vector<double> prefix_sums_f64(const double* values, size_t n) {
  std::vector<double> s(n + 1);
  s[0] = 0.0;
  for (size_t i = 0; i < n; ++i) s[i + 1] = s[i] + values[i];
  return s;
}

namespace {

// The sites of one chromosome with the running sums of SNP index 1, SNP
// index 2, delta and ED^power (interleaved), from which any window's line is
// made.
class ChromWindows {
 public:
  ChromWindows(const BsaChromosome& chrom, double offset, const BsaWindows& w)
      : chrom_(chrom), s_(chrom.sites), offset_(offset), w_(w) {
    const size_t n = s_.size();
    sums_.assign(4 * (n + 1), 0.0);
    for (size_t i = 0; i < n; ++i) {
      const double v[4] = {s_[i].idx1, s_[i].idx2, s_[i].delta, bsa_int_power(s_[i].ed, w.power)};
      for (int j = 0; j < 4; ++j) sums_[4 * (i + 1) + j] = sums_[4 * i + j] + v[j];
    }
  }

  // The lines of the `count` centres c0, c0 + step, ... (by repeated addition).
  void append_lines(std::string& out, double c0, uint64_t count) const {
    double c = c0;
    for (uint64_t i = 0; i < count; ++i, c = c + w_.step) append_line(out, c);
  }

 private:
  size_t below(double x) const {  // sites with position < x
    return static_cast<size_t>(
        std::partition_point(s_.begin(), s_.end(), [x](const BsaSite& a) { return a.pos < x; }) - s_.begin());
  }
  size_t at_most(double x) const {  // sites with position <= x
    return static_cast<size_t>(
        std::partition_point(s_.begin(), s_.end(), [x](const BsaSite& a) { return a.pos <= x; }) - s_.begin());
  }

  void append_line(std::string& out, double c) const {
    const size_t lo = below(c - w_.half), hi = at_most(c + w_.half);
    if (!(hi >= lo && hi - lo >= w_.min_sites)) return;
    const double count = static_cast<double>(hi - lo);
    double wsum = 0.0, gsum = 0.0;
    for (size_t k = lo; k < hi; ++k) {
      const double u = std::fabs(s_[k].pos - c) / w_.half;
      if (u > 1) continue;
      const double t = 1 - u * u * u;
      const double wt = t * t * t;
      wsum += wt;
      gsum += wt * s_[k].g;
    }
    out += chrom_.label;
    out += '\t';
    text::append_fixed(out, c + offset_, 4);
    out += '\t';
    text::append_fixed(out, c, 4);
    for (int j = 0; j < 4; ++j) {
      out += '\t';
      text::append_fixed(out, (sums_[4 * hi + j] - sums_[4 * lo + j]) / count, 6);
    }
    out += '\t';
    text::append_fixed(out, wsum > 0 ? gsum / wsum : std::numeric_limits<double>::quiet_NaN(), 6);
    out += '\n';
  }

  const BsaChromosome& chrom_;
  const std::vector<BsaSite>& s_;
  double offset_;
  const BsaWindows& w_;
  std::vector<double> sums_;
};

// Whether a chromosome gets any window: sites, and a span of at least the window.
bool has_windows(const BsaChromosome& chrom, const BsaWindows& w) {
  return !chrom.sites.empty() && !(w.window > chrom.sites.back().pos - chrom.sites.front().pos);
}

// A count given as a double: its integer text while it fits, else the short form.
std::string count_text(double v) {
  return v < 9.2e18 ? std::to_string(static_cast<uint64_t>(v)) : text::shortest_text(v);
}

[[noreturn]] void fail_stalled(const BsaWindows& w, const BsaChromosome& chrom, double c) {
  std::string msg = "window step of " + text::shortest_text(w.step) +
                    " does not advance the window centre on chromosome " + chrom.label + " at position ";
  text::append_shortest_decimal(msg, c);
  fail(std::move(msg));
}

// The walk over the window centres of the chromosomes in order: c = first +
// step, then c + step while c < last, by repeated addition. Hands out the
// centres in blocks; a centre that the step does not move fails, naming it.
class CentreWalk {
 public:
  struct Block {
    size_t chrom;
    double c0;
    uint64_t count;
  };

  CentreWalk(const BsaChromosome* chroms, const std::vector<size_t>& order, const BsaWindows& w)
      : chroms_(chroms), order_(order), w_(w) {}

  // The next block of at most `max_count` centres; false when the walk is over.
  bool next(uint64_t max_count, Block& b) {
    while (at_ < order_.size()) {
      const BsaChromosome& ch = chroms_[order_[at_]];
      if (!started_) {
        started_ = true;
        if (!has_windows(ch, w_)) {
          advance_chromosome();
          continue;
        }
        c_ = ch.sites.front().pos + w_.step;
      }
      const double last = ch.sites.back().pos;
      b = Block{order_[at_], c_, 0};
      while (b.count < max_count && c_ < last) {
        const double next = c_ + w_.step;
        if (!(next > c_)) fail_stalled(w_, ch, c_);
        ++b.count;
        c_ = next;
      }
      if (!(c_ < last)) advance_chromosome();
      if (b.count > 0) return true;
    }
    return false;
  }

 private:
  void advance_chromosome() {
    ++at_;
    started_ = false;
  }

  const BsaChromosome* chroms_;
  const std::vector<size_t>& order_;
  const BsaWindows& w_;
  size_t at_ = 0;
  bool started_ = false;
  double c_ = 0.0;
};

// About how many windows of one chromosome give a line: the centres whose
// window holds at least min_sites sites. Those centres fill the union over
// k of [pos[k + m - 1] - half, pos[k] + half] (m = min_sites) within the walk's
// range [first + step, last); a piece of that union of length L holds about
// L / step + 1 of them.
double estimate_window_lines(const BsaChromosome& chrom, const BsaWindows& w) {
  if (!has_windows(chrom, w)) return 0.0;
  const std::vector<BsaSite>& s = chrom.sites;
  const uint64_t n = s.size(), m = w.min_sites;
  if (n < m) return 0.0;
  const double lo = s.front().pos + w.step, hi = s.back().pos;
  double total = 0.0, a0 = 0.0, b0 = 0.0;
  bool open = false;
  for (uint64_t k = 0; k + m <= n; ++k) {
    // Both ends grow with k, so the pieces come in order of their start.
    const double a = std::max(s[k + m - 1].pos - w.half, lo), b = std::min(s[k].pos + w.half, hi);
    if (!(a <= b)) continue;
    if (open && a <= b0) {
      b0 = std::max(b0, b);
      continue;
    }
    if (open) total += (b0 - a0) / w.step + 1.0;
    a0 = a;
    b0 = b;
    open = true;
  }
  if (open) total += (b0 - a0) / w.step + 1.0;
  return total;
}

// Bytes of memory this process can have: the machine's physical memory, or
// the process's address-space limit when that is lower (0 when unknown).
double memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  double bytes = pages > 0 && page > 0 ? static_cast<double>(pages) * static_cast<double>(page) : 0.0;
  rlimit lim{};
  if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    const double as = static_cast<double>(lim.rlim_cur);
    if (bytes == 0.0 || as < bytes) bytes = as;
  }
  return bytes;
}

// Every window line is held in memory before the table is written: refuses a
// step whose windows' lines cannot fit in the process's memory, counting at
// least the shortest line each can be (label, seven tabs, two positions of
// six characters, five values of three, and the line end). A step that
// cannot move the first centre of a chromosome is reported as such first.
void check_window_count(const std::vector<BsaChromosome>& chroms, const std::vector<size_t>& order,
                        const BsaWindows& w) {
  double lines = 0.0, bytes = 0.0;
  for (size_t i : order) {
    const double l = estimate_window_lines(chroms[i], w);
    lines += l;
    bytes += l * static_cast<double>(chroms[i].label.size() + 35);
  }
  const double memory = memory_bytes();
  if (!(bytes > memory) || memory == 0.0) return;
  for (size_t i : order) {
    if (!has_windows(chroms[i], w)) continue;
    const double c = chroms[i].sites.front().pos + w.step;
    if (c < chroms[i].sites.back().pos && !(c + w.step > c)) fail_stalled(w, chroms[i], c);
  }
  fail("window step of " + text::shortest_text(w.step) + " gives about " + count_text(lines) +
       " windows, more than memory can hold (at least " + count_text(bytes) + " bytes of lines, " +
       count_text(memory) + " bytes of memory)");
}

}  // namespace

std::string bsa_smooth_chromosome(const BsaChromosome& chrom, double offset, const BsaWindows& w) {
  std::string out;
  if (!has_windows(chrom, w)) return out;
  const ChromWindows windows(chrom, offset, w);
  const std::vector<size_t> order{0};
  CentreWalk walk(&chrom, order, w);
  CentreWalk::Block b;
  while (walk.next(std::numeric_limits<uint64_t>::max(), b)) windows.append_lines(out, b.c0, b.count);
  return out;
}

std::tuple<std::string, std::string, BsaFilterStats> bsa_preprocess_run(const BsaParams& p) {
  if (!(p.window_mb > 0 && p.step_mb > 0)) fail("window_mb and step_mb must be positive");
  const std::string raw_path = p.out_prefix + "_raw.tsv";
  const std::string smooth_path = p.out_prefix + "_smooth.tsv";
  {
    InputFiles inputs;
    inputs.file(p.input_path);
    try {
      refuse_output_over_inputs("out_prefix", raw_path, inputs);
      refuse_output_over_inputs("out_prefix", smooth_path, inputs);
    } catch (const Error& e) {
      fail(e.what());  // every failure of this run is a RuntimeError
    }
  }

  BsaSites read = bsa_read_filter_sites(p);
  std::vector<BsaChromosome>& chroms = read.table.chroms;
  const size_t nc = chroms.size();

  std::vector<size_t> order(nc);
  for (size_t i = 0; i < nc; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return bsa_chrom_cmp(chroms[a].label, chroms[b].label) < 0; });
  // Sites by position; equal positions keep their input order.
  Parallel(0).run([&] {
    tbb::parallel_for(size_t{0}, nc, [&](size_t i) {
      auto& s = chroms[i].sites;
      auto by_pos = [](const BsaSite& a, const BsaSite& b) { return a.pos < b.pos; };
      if (!std::is_sorted(s.begin(), s.end(), by_pos)) std::stable_sort(s.begin(), s.end(), by_pos);
    });
  });

  double total = 0.0;
  for (size_t i : order) total += chroms[i].sites.back().pos;
  const double gap = std::floor(0.02 * total);

  // Both tables are renamed over their targets together, once both are
  // complete; a failure before that removes the temporaries.
  OutputGroup outputs;
  WholeFileOutput raw(outputs, raw_path), smooth(outputs, smooth_path);

  const std::string delta_label = "Delta.SNPindex(" + p.bulk2 + "-" + p.bulk1 + ")";
  const std::string head = "chr\tpos\tpos_raw\t" + p.bulk1 + ".SNPindex\t" + p.bulk2 + ".SNPindex\t" + delta_label;
  raw.write(head + "\tED\tG\n", "raw header");
  smooth.write(head + "\tED_power\tGprime\n", "smooth header");

  const BsaWindows w = bsa_window_settings(p);
  check_window_count(chroms, order, w);
  std::vector<double> offsets(nc);  // by table index
  double running = 0.0;
  for (size_t i : order) {
    offsets[i] = running;
    running += chroms[i].sites.back().pos + gap;
  }

  // Raw rows: blocks of sites formatted in parallel, a batch at a time, and
  // written in order on this thread.
  {
    constexpr size_t kBlock = 8192;
    struct Block {
      size_t chrom, begin, end;
    };
    std::vector<Block> blocks;
    for (size_t i : order)
      for (size_t b = 0; b < chroms[i].sites.size(); b += kBlock)
        blocks.push_back(Block{i, b, std::min(chroms[i].sites.size(), b + kBlock)});
    const size_t batch = std::max<size_t>(4, 4 * static_cast<size_t>(Parallel(0).workers()));
    std::vector<std::string> texts(std::min(batch, blocks.size()));
    for (size_t b0 = 0; b0 < blocks.size(); b0 += batch) {
      const size_t b1 = std::min(blocks.size(), b0 + batch);
      Parallel(0).run([&] {
        tbb::parallel_for(b0, b1, [&](size_t b) {
          const Block& k = blocks[b];
          const BsaChromosome& c = chroms[k.chrom];
          std::string& t = texts[b - b0];
          t.clear();
          for (size_t j = k.begin; j < k.end; ++j) append_raw_row(t, c.label, offsets[k.chrom], c.sites[j]);
        });
      });
      for (size_t b = b0; b < b1; ++b)
        raw.write(texts[b - b0], "raw data");
    }
  }

  // Window lines: the centres are walked on this thread in blocks, a batch
  // of blocks is formatted in parallel, and Ctrl+C is checked between batches.
  {
    std::vector<std::unique_ptr<ChromWindows>> windows(nc);
    Parallel(0).run([&] {
      tbb::parallel_for(size_t{0}, nc, [&](size_t i) {
        if (has_windows(chroms[i], w)) windows[i] = std::make_unique<ChromWindows>(chroms[i], offsets[i], w);
      });
    });
    constexpr uint64_t kCentres = 2048;  // centres per block
    const size_t batch = std::max<size_t>(4, 4 * static_cast<size_t>(Parallel(0).workers()));
    std::vector<CentreWalk::Block> blocks;
    std::vector<std::string> texts(batch);
    std::vector<std::string> lines(nc);
    CentreWalk walk(chroms.data(), order, w);
    for (bool more = true; more;) {
      blocks.clear();
      CentreWalk::Block b;
      while (blocks.size() < batch && (more = walk.next(kCentres, b))) blocks.push_back(b);
      Parallel(0).run([&] {
        tbb::parallel_for(size_t{0}, blocks.size(), [&](size_t k) {
          texts[k].clear();
          windows[blocks[k].chrom]->append_lines(texts[k], blocks[k].c0, blocks[k].count);
        });
      });
      for (size_t k = 0; k < blocks.size(); ++k) {
        std::string& to = lines[blocks[k].chrom];
        if (to.empty())
          to.swap(texts[k]);
        else
          to += texts[k];
      }
      check_interrupt();
    }
    for (size_t i : order) {
      smooth.write(lines[i], "smooth data");
      std::string().swap(lines[i]);
    }
  }

  raw.close("raw");
  smooth.close("smooth");
  try {
    outputs.commit();
  } catch (const Error& e) {
    fail(std::string("failed to replace ") + e.what());
  }
  return {raw_path, smooth_path, bsa_filter_stats(read.counters)};
}

}  // namespace kp::bsa
