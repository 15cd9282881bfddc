// The FarmCPU marker scan: the fixed-effect marker test of the GLM scans
// with the intercept, the covariates and the pseudo-QTN dosages as design.
#include <algorithm>
#include <string>

#include "math/blas.hpp"
#include "math/farmcpu/farmcpu.hpp"
#include "stats/farmcpu/farmcpu.hpp"
#include "stats/glm/glm.hpp"
#include "stats/glm/glm_scan_util.hpp"

namespace kp::farmcpu {

// Builds the row-major design of n rows by p+k columns: each sample's p base covariates followed
// by the k decoded pseudo-QTN dosages. For example, n=2, p=2, k=1 gives rows [x00 x01 g0] and [x10
// x11 g1]. With no QTNs the result is a copy of x.
std::vector<double> farmcpu_decode_qtn_rows(const FarmcpuScanInput& in, std::span<const double> x, uint64_t p,
                                            std::span<const uint64_t> qtns) {
  const uint64_t n = in.y.size();
  // x must be n by p in row-major order.
  if (x.size() != n * p) fail(ErrKind::Runtime, "base X shape mismatch");
  const uint64_t k = qtns.size();
  const uint64_t c = p + k;
  std::vector<double> out(n * c, 0.0);
  for (uint64_t i = 0; i < n; ++i) std::copy(x.begin() + i * p, x.begin() + (i + 1) * p, out.begin() + i * c);
  if (k > 0) {
    // The decoded block is read as n by k, one sample per row, at offset i*k; the lookup length is
    // passed only when a lookup is set.
    const std::vector<double> g = farmcpu_decode_packed_rows(in.packed, in.bytes_per_snp, qtns, in.lookup,
                                                             in.lookup ? in.m : 0, *in.samples, in.row_flip,
                                                             in.row_maf);
    for (uint64_t i = 0; i < n; ++i) std::copy(g.begin() + i * k, g.begin() + (i + 1) * k, out.begin() + i * c + p);
  }
  return out;
}

std::vector<double> farmcpu_glm_scan(const FarmcpuScanInput& in, const std::vector<double>& c_matrix, uint64_t c) {
  const uint64_t n = in.y.size();
  KP_CHECK(n > 0 && in.samples && in.samples->size() == n && in.bytes_per_snp > 0 &&
               in.packed.size() % in.bytes_per_snp == 0 && in.row_flip.size() == in.m &&
               in.row_maf.size() == in.m && c_matrix.size() == n * c,
           "FarmCPU scan inputs");
  // At least c+2 samples are needed; for example, c=3 requires n>=5.
  if (c + 1 >= n)
    fail(ErrKind::Runtime, "n too small for LM core: n=" + std::to_string(n) + ", q=" + std::to_string(c));
  // C'C over the samples in order, its pseudo-inverse made exactly symmetric.
  std::vector<double> ctc(c * c, 0.0);
  // C'C is accumulated one sample at a time in a fixed order, so the sums do not depend on
  // threading.
  for (uint64_t i = 0; i < n; ++i) {
    const double* ci = c_matrix.data() + i * c;
    for (uint64_t a = 0; a < c; ++a) {
      const double va = ci[a];
      double* row = ctc.data() + a * c;
      for (uint64_t b = 0; b < c; ++b) row[b] = row[b] + va * ci[b];
    }
  }
  std::vector<double> ixx;
  {
    math::ScopedBlasThreads one(1);
    // The SVD pseudo-inverse runs at one BLAS thread; the guard's scope ends right after it.
    ixx = glm::pseudo_inverse_by_svd(ctc, c, " for X'X pseudo-inverse");
  }
  // Averaging each mirrored pair leaves ixx exactly symmetric.
  for (uint64_t a = 0; a < c; ++a)
    for (uint64_t b = a + 1; b < c; ++b) ixx[a * c + b] = ixx[b * c + a] = (ixx[a * c + b] + ixx[b * c + a]) * 0.5;

  const glm::GlmDesign d = glm::glm_design(in.y, c_matrix, std::move(ixx), c);
  // Each marker gets c+3 doubles in the SnpAndPvalues row layout.
  const size_t width = c + 3;
  std::vector<double> out(in.m * width);
  const uint8_t* base = in.packed.data();
  const uint64_t bps = in.bytes_per_snp;
  // With a lookup, marker r reads packed row lookup[r]; without one, it reads row r.
  auto row_of = [&](size_t r) { return base + (in.lookup ? in.lookup[r] : r) * bps; };
  const SampleSelection& sel = *in.samples;
  // Runs of markers in parallel; each run walks the samples in blocks.
  constexpr size_t kRun = glm::kGlmRunMarkers;
  // Ceiling division: with m=10 and a run size of 4 there are 3 runs, the last holding 2 markers.
  const size_t runs = (in.m + kRun - 1) / kRun;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, runs, 1), [&](const tbb::blocked_range<size_t>& range) {
    // Scratch space is made per task, so parallel tasks never share it.
    glm::GlmScratch s = glm::glm_scratch_init(c);
    const uint8_t* rp[kRun];
    double val[kRun][4];
    double* outs[kRun];
    for (size_t ri = range.begin(); ri != range.end(); ++ri) {
      const size_t r0 = ri * kRun;
      const size_t count = std::min<size_t>(kRun, in.m - r0);
      for (size_t k = 0; k < count; ++k) {
        rp[k] = row_of(r0 + k);
        // Each marker's code-to-dosage table comes from its flip flag and MAF.
        const bedmath::CodeValueTableF64 t = glm::glm_packed_dosage_table(in.row_flip[r0 + k], in.row_maf[r0 + k]);
        std::copy(t.begin(), t.end(), val[k]);
        outs[k] = out.data() + (r0 + k) * width;
      }
      glm::glm_packed_table_marker_test_run(d, count, rp, sel, val, s, glm::GlmRowLayout::SnpAndPvalues, outs);
    }
  });
  return out;
}

}  // namespace kp::farmcpu
