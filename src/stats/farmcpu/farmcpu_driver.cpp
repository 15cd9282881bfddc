// The FarmCPU driver: checks, settings, the iteration loop and the tables.
#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "core/common.hpp"
#include "core/paths.hpp"
#include "math/blas.hpp"
#include "math/farmcpu/farmcpu.hpp"
#include "stats/farmcpu/farmcpu.hpp"
#include "io/gwasio/assoc_tsv.hpp"
#include "stats/glm/glm.hpp"
#include "stats/glm/glm_scan_util.hpp"
#include "stats/packed/packed_group.hpp"

namespace kp::farmcpu {

namespace {

// Every check of the driver fails with this error kind.
constexpr ErrKind kKind = ErrKind::Runtime;
// The threshold handed to farmcpu_super_prune_packed for each iteration's candidates.
constexpr double kSuperThreshold = 0.7;
// Rows formatted per block in write; each block goes to the main table's writer, and the pseudo
// rows below its end go to the pseudo table.
constexpr size_t kOutputBlock = 8192;

// Overflow of a sum needs both operands of one sign, so the sign of b tells the direction:
// INT64_MAX + 1 gives INT64_MAX, INT64_MIN + (-1) gives INT64_MIN.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max()
                                                     : std::numeric_limits<int64_t>::min();
  return r;
}

// Operands of opposite signs overflow towards the minimum, same signs towards the maximum.
int64_t saturating_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r))
    return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return r;
}

// IEEE totalOrder as a signed key (see the lead selection).
int64_t total_order_key(double v) {
  // Non-negative doubles already order by their bits. Flipping every bit but the sign of a
  // negative one reverses its order: -2.0 keys below -1.0, -inf below every finite value, and a
  // positive NaN above +inf.
  const int64_t b = std::bit_cast<int64_t>(v);
  return b < 0 ? b ^ std::numeric_limits<int64_t>::max() : b;
}

}  // namespace

// Chromosome codes follow std::map's bytewise order, so "10" gets 0 and "2" gets 1. A marker on
// "2" at 500 gets 1000000000500, and markers sort by chromosome and then position while positions
// stay below 10^12.
std::vector<int64_t> farmcpu_position_keys(const std::vector<std::string>& chrom, const std::vector<int64_t>& pos) {
  std::map<std::string, int64_t> codes;  // bytewise order
  for (const std::string& c : chrom) codes.emplace(c, 0);
  int64_t next = 0;
  for (auto& kv : codes) kv.second = next++;
  std::vector<int64_t> keys(chrom.size());
  for (size_t r = 0; r < chrom.size(); ++r)
    keys[r] = saturating_add(saturating_mul(codes[chrom[r]], 1000000000000LL), pos[r]);
  return keys;
}

// Example: n = 1000 gives sqrt(1000 / 3) = 18.26, floored to 18. A given bound of 0 becomes 1.
uint64_t farmcpu_qtn_bound(std::optional<uint64_t> given, uint64_t n) {
  uint64_t b = 1;
  if (given) {
    b = *given;
  } else if (n >= 3) {
    const double nd = static_cast<double>(n);
    const double v = std::floor(std::sqrt(nd / std::log10(nd)));
    // The floor is converted only when it fits in uint64; larger values saturate.
    b = v >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max()
        : v > 0.0                    ? static_cast<uint64_t>(v)
                                     : 0;
  }
  return std::max<uint64_t>(b, 1);
}

// Example: bound 18, nbin 5 gives step 3 and counts 3, 6, 9, 12, 15, 18. Bound 4, nbin 5 gives
// step 1 and counts 1 to 4.
std::vector<uint64_t> farmcpu_lead_counts(uint64_t bound, uint64_t nbin) {
  const uint64_t step = std::max<uint64_t>(bound / std::max<uint64_t>(nbin, 1), 1);
  std::vector<uint64_t> out;
  for (uint64_t v = step; v <= bound; v += step) {
    out.push_back(v);
    if (v > bound - step) break;  // the next multiple would pass the bound (or wrap)
  }
  // The step never exceeds a positive bound, so only a bound of 0 leaves the list empty; it then
  // holds that 0.
  if (out.empty()) out.push_back(bound);
  return out;
}

// Example: {2.5, -1, NaN, 0.3} gives {3, 1}: 2.5 rounds away from zero to 3, 0.3 rounds to 0 and
// is raised to 1, and the rest are skipped.
std::vector<int64_t> farmcpu_bin_sizes(const std::vector<double>& szbin) {
  std::vector<int64_t> out;
  for (double v : szbin) {
    if (!std::isfinite(v) || !(v > 0.0)) continue;
    const double r = std::round(v);
    const int64_t s = r >= 9223372036854775807.0 ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(r);
    out.push_back(std::max<int64_t>(s, 1));
  }
  if (out.empty()) out = {500000, 5000000, 50000000};
  return out;
}

std::vector<uint64_t> farmcpu_keep_candidates(const std::vector<uint64_t>& cand, const std::vector<uint64_t>& qtns,
                                              std::span<const double> pvalue, double cutoff) {
  std::vector<uint64_t> kept;
  // binary_search needs qtns ascending, and every candidate must index into pvalue.
  for (uint64_t r : cand)
    if (std::binary_search(qtns.begin(), qtns.end(), r) || (std::isfinite(pvalue[r]) && pvalue[r] < cutoff))
      kept.push_back(r);
  return kept;
}

namespace {

// One scan of the loop or the output: rows with sanitised p-values and the
// smallest covariate p-value of every pseudo-QTN column.
struct ScanResult {
  // Per marker: beta, se, the c covariate p-values, then the marker's p-value. Entries from column
  // 2 on that are not finite are replaced by 1.0.
  std::vector<double> rows;  // m x (c + 3)
  uint64_t c = 0;
  // One entry per pseudo-QTN column; it starts at 1.0, so it stays finite and at most 1.
  std::vector<double> min_qtn_p;
};

// The checked inputs and settings shared by iterate, which finds the pseudo-QTN set, and write,
// which scans once more with that set and writes the tables.
struct Run {
  const FarmcpuPackedArgs& a;
  FarmcpuScanInput in;
  std::vector<double> x;  // n x p, [1 | x_cov]
  uint64_t p = 0;
  std::vector<int64_t> keys;
  double cutoff = 0.0;
  uint64_t limit = 1;
  std::vector<int64_t> sizes;
  std::vector<uint64_t> counts;
  Parallel pool;

  // Pseudo-QTN j is covariate column p + j, so its p-value sits at row offset 2 + p + j. When
  // c_out is given, the design matrix is handed back for the REM step.
  ScanResult scan(const std::vector<uint64_t>& qtns, std::vector<double>* c_out) {
    ScanResult s;
    std::vector<double> cm = farmcpu_decode_qtn_rows(in, x, p, qtns);
    s.c = p + qtns.size();
    s.rows = pool.run([&] { return farmcpu_glm_scan(in, cm, s.c); });
    const uint64_t width = s.c + 3;
    const uint64_t k = qtns.size();
    s.min_qtn_p.assign(k, 1.0);
    for (uint64_t r = 0; r < in.m; ++r) {
      double* row = s.rows.data() + r * width;
      // Starts at 2 so that beta and se keep their NaNs.
      for (uint64_t j = 2; j < width; ++j)
        if (!std::isfinite(row[j])) row[j] = 1.0;
      for (uint64_t j = 0; j < k; ++j) {
        const double v = row[2 + p + j];
        if (std::isfinite(v) && v < s.min_qtn_p[j]) s.min_qtn_p[j] = v;
      }
    }
    if (c_out) *c_out = std::move(cm);
    return s;
  }

  void progress(uint64_t t) {
    if (a.progress_callback) glm::progress_point(a.progress_callback, t + 1, limit);
  }

  std::vector<uint64_t> iterate() {
    std::vector<uint64_t> qtns;
    for (uint64_t t = 0;;) {
      std::vector<double> cm;
      const ScanResult s = scan(qtns, &cm);
      const uint64_t width = s.c + 3;
      std::vector<double> pv(in.m);
      for (uint64_t r = 0; r < in.m; ++r) pv[r] = s.rows[r * width + width - 1];
      // Each pseudo-QTN's own p-value becomes the smallest p-value its covariate column had over
      // all rows of this scan.
      for (size_t j = 0; j < qtns.size(); ++j)
        if (qtns[j] < in.m && std::isfinite(s.min_qtn_p[j])) pv[qtns[j]] = s.min_qtn_p[j];
      bool any = false;
      for (double v : pv)
        if (std::isfinite(v) && v <= cutoff) {
          any = true;
          break;
        }
      // No marker reaches the cutoff, so the loop ends with the current set; the progress point
      // still reports this iteration.
      if (!any) {
        progress(t);
        break;
      }
      // Every (bin size, lead count) pair, sizes outer.
      std::vector<std::pair<int64_t, uint64_t>> grid;
      for (int64_t sz : sizes)
        for (uint64_t k : counts) grid.emplace_back(sz, k);
      RemContext ctx;
      ctx.pvalue = pv;
      ctx.pos = keys;
      ctx.packed = in.packed;
      ctx.bytes_per_snp = in.bytes_per_snp;
      ctx.lookup = in.lookup;
      ctx.lookup_len = in.lookup ? in.m : 0;
      ctx.samples = in.samples;
      ctx.row_flip = in.row_flip;
      ctx.row_maf = in.row_maf;
      ctx.y = in.y;
      // The REM scoring uses this iteration's full design, intercept, x_cov and pseudo-QTN
      // dosages, with p = s.c columns.
      ctx.x = cm;
      ctx.n = in.y.size();
      ctx.p = s.c;
      std::vector<RemCandidate> results(grid.size());
      std::vector<uint64_t> next;
      {
        // BLAS is held to one thread while TBB spreads the grid pairs, one pair per task, over the
        // pool.
        math::ScopedBlasThreads one(1);
        pool.run([&] {
          tbb::parallel_for(tbb::blocked_range<size_t>(0, grid.size(), 1), [&](const tbb::blocked_range<size_t>& rg) {
            for (size_t i = rg.begin(); i != rg.end(); ++i)
              results[i] = farmcpu_rem_candidate(ctx, grid[i].first, grid[i].second);
          });
        });
        // Smallest score by totalOrder wins. A strict comparison keeps the earliest pair on ties,
        // so grid order decides, and a positive NaN score loses to any number.
        size_t win = 0;
        for (size_t i = 1; i < results.size(); ++i)
          if (total_order_key(results[i].score) < total_order_key(results[win].score)) win = i;
        // The union of the current set and the winner's leads, ascending and without duplicates.
        std::vector<uint64_t> cand = qtns;
        cand.insert(cand.end(), results[win].leads.begin(), results[win].leads.end());
        std::sort(cand.begin(), cand.end());
        cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
        // From the second iteration on, new leads must also pass the cutoff; members of the
        // current set always stay.
        if (t >= 1) cand = farmcpu_keep_candidates(cand, qtns, pv, cutoff);
        // An empty candidate list leaves next empty, so an empty set that repeats ends the loop
        // below.
        if (!cand.empty()) {
          std::vector<double> cpv(cand.size());
          for (size_t j = 0; j < cand.size(); ++j) cpv[j] = pv[cand[j]];
          const std::vector<uint8_t> flags =
              farmcpu_super_prune_packed(in.packed, in.bytes_per_snp, cand, in.lookup, ctx.lookup_len, *in.samples,
                                         in.row_flip, in.row_maf, cpv, kSuperThreshold);
          next = farmcpu_kept_row_indices(cand, flags);
        }
      }
      progress(t);
      // A repeated set ends the loop; otherwise t counts finished iterations up to limit.
      if (next == qtns) break;
      qtns = std::move(next);
      if (++t == limit) break;
    }
    return qtns;
  }

  void write(const std::vector<uint64_t>& qtns) {
    const ScanResult s = scan(qtns, nullptr);
    const uint64_t width = s.c + 3;
    const uint64_t n = in.y.size();
    // Example: n = 100 samples and c = 3 covariates give df = 96.
    const int32_t df = static_cast<int32_t>(static_cast<uint32_t>(n) - static_cast<uint32_t>(s.c) - 1u);
    const double nd = static_cast<double>(n);
    auto line = [&](std::string& out, uint64_t r) {
      const double* row = s.rows.data() + r * width;
      const double beta = row[0], se = row[1];
      double pwald = row[width - 1];
      // A pseudo-QTN's row reports the smallest covariate p-value of its column, as in iterate.
      const auto it = std::lower_bound(qtns.begin(), qtns.end(), r);
      if (it != qtns.end() && *it == r) {
        const double mq = s.min_qtn_p[static_cast<size_t>(it - qtns.begin())];
        if (std::isfinite(mq)) pwald = mq;
      }
      double plrt = std::numeric_limits<double>::quiet_NaN();
      // Example: beta 0.5 and se 0.25 give t² = 4; with n = 100 and df = 96 the statistic is
      // 100·ln(1 + 4/96) ≈ 4.08.
      if (df > 0 && std::isfinite(beta) && std::isfinite(se) && se > 0.0) {
        const double t = beta / se;
        const double t2 = t * t;
        if (std::isfinite(t2)) plrt = glm::chisq1_upper_p(nd * std::log(1.0 + t2 / static_cast<double>(df)));
      }
      assoc::append_assoc_row(out, a.chrom[r], a.pos[r], a.allele0[r], a.allele1[r], in.row_maf[r], beta, se, pwald,
                              &plrt);
    };
    assoc::AssocTsvWriterHandle main =
        assoc::AssocTsvWriterHandle::spawn(a.out_tsv, assoc::AssocTsvHeader::WithPlrt, assoc::kAssocTsvBuffer64M);
    std::optional<assoc::AssocTsvWriterHandle> pseudo;
    std::exception_ptr failure;
    try {
      // The pseudo table is opened only when its path is given and the set is not empty.
      if (a.pseudo_tsv && !qtns.empty())
        pseudo.emplace(assoc::AssocTsvWriterHandle::spawn(*a.pseudo_tsv, assoc::AssocTsvHeader::WithPlrt,
                                                          assoc::kAssocTsvBuffer16M));
      assoc::AssocTsvBlockFormatter formatter;
      size_t q = 0;  // next pseudo-QTN to write
      for (uint64_t start = 0; start < in.m; start += kOutputBlock) {
        const uint64_t end = std::min<uint64_t>(in.m, start + kOutputBlock);
        assoc::AssocTsvBlock block =
            pool.run([&] { return formatter.format(end - start, [&](std::string& out, size_t i) { line(out, start + i); }); });
        main.send_block(std::move(block));
        if (pseudo) {
          assoc::AssocTsvBlock pb;
          // qtns is ascending, so q moves forward with the blocks, and each pseudo row is sent
          // once, in the block where its index falls.
          for (; q < qtns.size() && qtns[q] < end; ++q) line(pb.text, qtns[q]);
          if (!pb.text.empty()) pseudo->send_block(std::move(pb));
        }
      }
    } catch (...) {
      // The failure is kept so that both writers are still completed with it below.
      failure = std::current_exception();
    }
    // The two tables replace earlier files together, once both are complete.
    std::exception_ptr main_result, pseudo_result;
    try {
      main.complete(failure);
    } catch (...) {
      main_result = std::current_exception();
    }
    if (pseudo) {
      try {
        pseudo->complete(failure);
      } catch (...) {
        pseudo_result = std::current_exception();
      }
    }
    if (main_result || pseudo_result) {
      main.discard();
      if (pseudo) pseudo->discard();
      // A send to the pseudo table that stopped fails the main table's
      // producer too; the pseudo table's own message says why.
      bool main_only_sent = false;
      // When both writers failed and the main one only reports that a send stopped, the pseudo
      // table's error is thrown; otherwise the main table's error wins.
      try {
        if (main_result && pseudo_result) std::rethrow_exception(main_result);
      } catch (const assoc::AssocTsvSendFailed&) {
        main_only_sent = true;
      } catch (...) {
      }
      std::rethrow_exception(main_result && !main_only_sent ? main_result : pseudo_result);
    }
    // The main table is committed first; if that throws, the pseudo table is discarded and never
    // committed.
    try {
      main.commit();
    } catch (...) {
      if (pseudo) pseudo->discard();
      throw;
    }
    if (pseudo) pseudo->commit();
  }
};

}  // namespace

FarmcpuRunStats farmcpu_packed_driver(const FarmcpuPackedArgs& a) {
  InputFiles inputs;
  inputs.mapped(a.y).mapped(a.x_cov).mapped(a.packed).mapped(a.row_flip).mapped(a.row_maf).mapped(a.sample_indices)
      .mapped(a.row_indices);
  // Outputs are refused before any other check, so a clash is reported even on otherwise bad
  // input.
  refuse_output_over_inputs("out_tsv", a.out_tsv, inputs);
  if (a.pseudo_tsv) refuse_output_over_inputs("pseudo_tsv", *a.pseudo_tsv, inputs);
  if (a.pseudo_tsv) OutputFiles().file("out_tsv", a.out_tsv).file("pseudo_tsv", *a.pseudo_tsv).refuse_shared();

  packed::check_n_samples(a.n_samples, a.packed, kKind);
  if (!std::isfinite(a.threshold) || !(a.threshold > 0.0)) fail(kKind, "threshold must be finite and > 0");
  std::span<const double> y = a.y.span();
  const uint64_t n = y.size();
  if (n == 0) fail(kKind, "empty phenotype vector");
  if (static_cast<uint64_t>(a.x_cov.shape[0]) != n)
    fail(kKind, "x_cov rows mismatch: got " + std::to_string(a.x_cov.shape[0]) + ", expected n=" + std::to_string(n));
  const SampleSelection sel = sample_selection_from_array(a.sample_indices, a.n_samples, "sample_indices");
  if (sel.size() != n)
    fail(kKind, "sample_indices length mismatch: got " + std::to_string(sel.size()) +
                    ", expected len(y)=" + std::to_string(n));
  const uint64_t bps = packed::packed_row_bytes(a.n_samples);
  if (static_cast<uint64_t>(a.packed.shape[1]) != bps)
    fail(kKind, "packed second dimension mismatch: got " + std::to_string(a.packed.shape[1]) + ", expected " +
                    std::to_string(bps));
  const uint64_t packed_rows = static_cast<uint64_t>(a.packed.shape[0]);
  std::optional<std::vector<uint64_t>> row_list;
  if (a.row_indices) row_list = index_list_from_array(a.row_indices->span(), packed_rows, "row_indices");
  const uint64_t m = row_list ? row_list->size() : packed_rows;
  if (m == 0) fail(kKind, "empty packed marker matrix");
  if (a.chrom.size() != m || a.pos.size() != m || a.allele0.size() != m || a.allele1.size() != m)
    fail(kKind, "metadata length mismatch: m=" + std::to_string(m) + ", chrom=" + std::to_string(a.chrom.size()) +
                    ", pos=" + std::to_string(a.pos.size()) + ", allele0=" + std::to_string(a.allele0.size()) +
                    ", allele1=" + std::to_string(a.allele1.size()));
  std::span<const bool> flips = a.row_flip.span();
  std::span<const float> mafs = a.row_maf.span();
  if (flips.size() != m || mafs.size() != m)
    fail(kKind, "row metadata length mismatch: row_flip=" + std::to_string(flips.size()) +
                    ", row_maf=" + std::to_string(mafs.size()) + ", m=" + std::to_string(m));
  if (a.packed.size() != packed_rows * static_cast<uint64_t>(a.packed.shape[1]))
    fail(kKind, "invalid packed flattened length");

  // run.in.packed spans this object, which lives until the driver returns.
  const Contig<uint8_t, 2> packed(a.packed);
  const uint64_t q = static_cast<uint64_t>(a.x_cov.shape[1]);
  // Aggregate order: p = 1 + q for the intercept. cutoff and limit are set below, before iterate
  // runs.
  Run run{a, {}, {}, 1 + q, {}, 0.0, 1, {}, {}, Parallel(a.threads)};
  run.x.resize(n * run.p);
  {
    const std::vector<double> xc = a.x_cov.to_vector();
    // Example with q = 2: row i is [1, xc[2i], xc[2i + 1]] starting at x[3i].
    for (uint64_t i = 0; i < n; ++i) {
      run.x[i * run.p] = 1.0;
      std::copy(xc.begin() + i * q, xc.begin() + (i + 1) * q, run.x.begin() + i * run.p + 1);
    }
  }
  run.in.y = y;
  run.in.samples = &sel;
  run.in.packed = packed.span();
  run.in.bytes_per_snp = bps;
  run.in.lookup = row_list ? row_list->data() : nullptr;
  run.in.m = m;
  run.in.row_flip = flips;
  run.in.row_maf = mafs;
  run.keys = farmcpu_position_keys(a.chrom, a.pos);
  // Example: threshold 0.05 over 10000 markers gives a cutoff of 5e-6.
  run.cutoff = a.threshold / static_cast<double>(m);
  run.limit = std::max<uint64_t>(a.max_iter, 1);
  run.sizes = farmcpu_bin_sizes(a.szbin);
  run.counts = farmcpu_lead_counts(farmcpu_qtn_bound(a.qtn_bound, n), a.nbin);

  const std::vector<uint64_t> qtns = run.iterate();
  run.write(qtns);
  // Every scanned marker gets one output row, so m is the row count; the final set size fills both
  // count fields.
  return {m, qtns.size(), qtns.size()};
}

}  // namespace kp::farmcpu
