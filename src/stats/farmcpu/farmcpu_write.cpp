// The FarmCPU table writer for callers that run their own loop.
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

#include "core/output_file.hpp"
#include "core/paths.hpp"
#include "io/gfreader/plink_writer.hpp"
#include "stats/farmcpu/farmcpu.hpp"
#include "io/gwasio/assoc_tsv.hpp"
#include "stats/glm/glm.hpp"

namespace kp::farmcpu {

namespace {

// Write buffers: 4 MiB for the main table and 512 KiB for the pseudo-QTN table.
constexpr size_t kMainBuffer = size_t{4} << 20;
constexpr size_t kPseudoBuffer = size_t{512} << 10;

// A table's writer over a new member of `files`.
gf::BufferedFile create(OutputGroup& files, const std::string& path, size_t capacity) {
  try {
    // The path is registered in the group; the group's later commit is what puts the file in
    // place.
    return gf::BufferedFile(gf::FileHandle(files.add(path).release()), capacity);
  } catch (const Error& e) {
    // A creation failure is reported with the path and the underlying error text.
    fail(ErrKind::Runtime, "create " + path + ": " + e.what());
  }
}

// Runs f(), turning its I/O failure into `what` + ": " + the error text.
template <class F>
void io_step(const std::string& what, F&& f) {
  try {
    f();
  } catch (const Error& e) {
    fail(ErrKind::Runtime, what + ": " + e.what());
  }
}

}  // namespace

std::tuple<uint64_t, uint64_t> farmcpu_write_assoc_tsv_body(const FarmcpuWriteArgs& a) {
  InputFiles inputs;
  inputs.mapped(a.maf).mapped(a.beta).mapped(a.se).mapped(a.pwald).mapped(a.qtn_idx);
  // Neither output may overlap the memory-mapped inputs, and when both outputs are given they must
  // not share a file.
  refuse_output_over_inputs("out_tsv", a.out_tsv, inputs);
  if (a.pseudo_tsv) refuse_output_over_inputs("pseudo_tsv", *a.pseudo_tsv, inputs);
  if (a.pseudo_tsv) OutputFiles().file("out_tsv", a.out_tsv).file("pseudo_tsv", *a.pseudo_tsv).refuse_shared();
  const size_t m = a.chrom.size();
  if (a.pos.size() != m || a.allele0.size() != m || a.allele1.size() != m)
    fail(ErrKind::Runtime, "FarmCPU metadata length mismatch: chrom=" + std::to_string(m) +
                               ", pos=" + std::to_string(a.pos.size()) + ", allele0=" + std::to_string(a.allele0.size()) +
                               ", allele1=" + std::to_string(a.allele1.size()));
  std::span<const float> maf = a.maf.span();
  std::span<const double> beta = a.beta.span();
  std::span<const double> se = a.se.span();
  std::span<const double> pwald = a.pwald.span();
  if (maf.size() != m || beta.size() != m || se.size() != m || pwald.size() != m)
    fail(ErrKind::Runtime, "FarmCPU vector length mismatch: m=" + std::to_string(m) + ", maf=" +
                               std::to_string(maf.size()) + ", beta=" + std::to_string(beta.size()) +
                               ", se=" + std::to_string(se.size()) + ", pwald=" + std::to_string(pwald.size()));
  const double n_obs = static_cast<double>(a.n_obs), df = static_cast<double>(a.df);
  std::string row;
  auto format = [&](size_t r) {
    row.clear();
    // plrt stays NaN unless beta is finite, n_obs and df are positive, and se is finite and
    // positive.
    double plrt = std::numeric_limits<double>::quiet_NaN();
    if (std::isfinite(beta[r]) && a.n_obs > 0 && a.df > 0 && std::isfinite(se[r]) && se[r] > 0.0) {
      const double q = beta[r] / se[r];
      const double t2 = q * q;
      // The LRT statistic is n_obs*log(1+t²/df) with t=beta/se, tested with one degree of freedom;
      // for example, beta 0.5, se 0.25, df 100 and n_obs 200 give 200*log(1.04), about 7.84.
      if (std::isfinite(t2)) plrt = glm::chisq1_upper_p(n_obs * std::log(t2 / df + 1.0));
    }
    assoc::append_assoc_row(row, a.chrom[r], a.pos[r], a.allele0[r], a.allele1[r], maf[r], beta[r], se[r], pwald[r],
                            &plrt);
  };
  const std::string_view header = assoc::assoc_tsv_header_text(assoc::AssocTsvHeader::WithPlrt);
  // Both tables replace earlier files together, once both are complete.
  OutputGroup files;
  {
    // The main file's writer is closed by the end of this block, before the pseudo table is
    // opened.
    gf::BufferedFile out = create(files, a.out_tsv, kMainBuffer);
    io_step("write header " + a.out_tsv, [&] { out.write(header); });
    for (size_t r = 0; r < m; ++r) {
      format(r);
      io_step("write row " + std::to_string(r) + " to " + a.out_tsv, [&] { out.write(row); });
    }
    io_step("flush " + a.out_tsv, [&] { out.close(); });
  }
  std::vector<size_t> list;
  // Negative, out-of-range and repeated QTN indices are skipped; the first occurrence keeps its
  // place.
  if (a.qtn_idx && a.pseudo_tsv) {
    std::unordered_set<int64_t> seen;
    for (int64_t v : a.qtn_idx->span())
      if (v >= 0 && static_cast<uint64_t>(v) < m && seen.insert(v).second) list.push_back(static_cast<size_t>(v));
  }
  // With no valid QTN rows, no pseudo table is created.
  if (!list.empty()) {
    gf::BufferedFile out = create(files, *a.pseudo_tsv, kPseudoBuffer);
    io_step("write header " + *a.pseudo_tsv, [&] { out.write(header); });
    for (size_t r : list) {
      format(r);
      io_step("write qtn row " + std::to_string(r) + " to " + *a.pseudo_tsv, [&] { out.write(row); });
    }
    io_step("flush " + *a.pseudo_tsv, [&] { out.close(); });
  }
  try {
    // Commit replaces the targets together; a failure there is reported as a rename error.
    files.commit();
  } catch (const Error& e) {
    fail(ErrKind::Runtime, std::string("rename ") + e.what());
  }
  // Returns the row counts of the main table and of the pseudo table.
  return {m, list.size()};
}

}  // namespace kp::farmcpu
