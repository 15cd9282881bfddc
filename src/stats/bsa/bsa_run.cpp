// The run: chromosome order, genome offsets, the per-site table, the window
// smoothing and the smoothed table, written whole through temporary files.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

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

std::string bsa_smooth_chromosome(const BsaChromosome& chrom, double offset, const BsaWindows& w) {
  std::string out;
  const std::vector<BsaSite>& s = chrom.sites;
  const size_t n = s.size();
  if (n == 0) return out;
  const double first = s.front().pos, last = s.back().pos;
  if (w.window > last - first) return out;

  // Running sums of SNP index 1, SNP index 2, delta and ED^power, interleaved.
  std::vector<double> sums(4 * (n + 1));
  for (size_t i = 0; i < n; ++i) {
    const double v[4] = {s[i].idx1, s[i].idx2, s[i].delta, bsa_int_power(s[i].ed, w.power)};
    for (int j = 0; j < 4; ++j) sums[4 * (i + 1) + j] = sums[4 * i + j] + v[j];
  }
  auto below = [&](double x) {  // sites with position < x
    return static_cast<size_t>(std::partition_point(s.begin(), s.end(), [x](const BsaSite& a) { return a.pos < x; }) -
                               s.begin());
  };
  auto at_most = [&](double x) {  // sites with position <= x
    return static_cast<size_t>(std::partition_point(s.begin(), s.end(), [x](const BsaSite& a) { return a.pos <= x; }) -
                               s.begin());
  };

  for (double c = first + w.step; c < last;) {
    const size_t lo = below(c - w.half), hi = at_most(c + w.half);
    if (hi >= lo && hi - lo >= w.min_sites) {
      const double count = static_cast<double>(hi - lo);
      double wsum = 0.0, gsum = 0.0;
      for (size_t k = lo; k < hi; ++k) {
        const double u = std::fabs(s[k].pos - c) / w.half;
        if (u > 1) continue;
        const double t = 1 - u * u * u;
        const double wt = t * t * t;
        wsum += wt;
        gsum += wt * s[k].g;
      }
      out += chrom.label;
      out += '\t';
      text::append_fixed(out, c + offset, 4);
      out += '\t';
      text::append_fixed(out, c, 4);
      for (int j = 0; j < 4; ++j) {
        out += '\t';
        text::append_fixed(out, (sums[4 * hi + j] - sums[4 * lo + j]) / count, 6);
      }
      out += '\t';
      text::append_fixed(out, wsum > 0 ? gsum / wsum : std::numeric_limits<double>::quiet_NaN(), 6);
      out += '\n';
    }
    const double next = c + w.step;
    if (!(next > c)) {
      std::string msg = "window step of " + text::shortest_decimal(w.step) +
                        " does not advance the window centre on chromosome " + chrom.label + " at position ";
      text::append_shortest_decimal(msg, c);
      fail(std::move(msg));
    }
    c = next;
  }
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

  // Window lines of every chromosome, in parallel; the first failure in
  // chromosome order is the one reported.
  std::vector<std::string> lines(nc);
  std::vector<std::string> errors(nc);
  Parallel(0).run([&] {
    tbb::parallel_for(size_t{0}, nc, [&](size_t i) {
      try {
        lines[i] = bsa_smooth_chromosome(chroms[i], offsets[i], w);
      } catch (const Error& e) {
        errors[i] = e.what();
        if (errors[i].empty()) errors[i] = "window smoothing failed";
      }
    });
  });
  for (size_t i : order)
    if (!errors[i].empty()) fail(errors[i]);
  for (size_t i : order) {
    smooth.write(lines[i], "smooth data");
    std::string().swap(lines[i]);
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
