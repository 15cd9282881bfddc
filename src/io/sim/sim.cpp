/*
 * Simulates genotype chunks for a population of parent pairs, their children and unrelated
 * founders, and optionally adds a linear trait to a caller's vector. sim_state_new checks the
 * pedigree and builds the state. Each call to next_chunk_of draws the chunk's allele frequencies
 * in order from the state's generator, then builds each SNP row in parallel from a generator
 * seeded by that SNP's global index. A row therefore depends only on its index and frequency, not
 * on chunk size or threads. If a call throws, both generators are restored and `generated` is left
 * unchanged, so the chunk can be requested again.
 */
#include "io/sim/sim.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include "core/cpu.hpp"
#include "core/host.hpp"

namespace kp::sim {

namespace {

[[noreturn]] void value_error(std::string msg) { fail(ErrKind::Value, std::move(msg)); }

std::string out_of_range(const char* what, uint64_t idx, uint64_t bound) {
  std::string msg = what;
  msg.append(" index out of range: ").append(std::to_string(idx)).append(" >= ").append(std::to_string(bound));
  return msg;
}

}  // namespace

SimState sim_state_new(uint64_t nsnp, uint64_t nidv, uint64_t chunk_size, uint64_t seed, bool homo, float maf_low,
                       float maf_high, std::vector<uint64_t> sire_idx, std::vector<uint64_t> dam_idx,
                       std::vector<std::vector<uint64_t>> child_groups, std::vector<uint64_t> unrelated_idx) {
  if (nsnp == 0 || nidv == 0) value_error("nsnp and nidv must be > 0");
  if (chunk_size == 0) value_error("chunk_size must be > 0");
  // Written as a negated conjunction so that NaN bounds also fail the check.
  if (!(maf_high <= 0.5f && maf_low > 0.0f && maf_low < maf_high))
    value_error("maf bounds must satisfy 0 < maf_low < maf_high <= 0.5");
  if (sire_idx.size() != dam_idx.size()) value_error("sire_idx and dam_idx length mismatch");

  const uint64_t m = sire_idx.size();
  uint64_t h = 0;
  if (m > 0) {
    for (uint64_t s : sire_idx)
      if (s >= nidv) value_error(out_of_range("sire", s, nidv));
    for (uint64_t d : dam_idx)
      if (d >= nidv) value_error(out_of_range("dam", d, nidv));
  }
  for (size_t k = 0; k < child_groups.size(); ++k) {
    const auto& group = child_groups[k];
    if (group.size() != m)
      value_error("child_groups[" + std::to_string(k) + "] length mismatch: got " + std::to_string(group.size()) +
                  ", expected " + std::to_string(m));
    for (uint64_t c : group)
      if (c >= nidv) value_error(out_of_range("child", c, nidv));
  }
  // The pedigree is taken to fill indices [0, h): each pair's sire and dam plus one slot per child
  // group. For example, 10 pairs with 2 child groups give h = 40.
  if (m > 0) h = m * (static_cast<uint64_t>(child_groups.size()) + 2);

  bool unrelated_default = unrelated_idx.empty();
  uint64_t n_unrelated = 0;
  if (!unrelated_default) {
    for (uint64_t u : unrelated_idx)
      if (u >= nidv) value_error(out_of_range("unrelated", u, nidv));
    n_unrelated = unrelated_idx.size();
  } else {
    // The default unrelated set is indices h to nidv - 1. With h = 40 and nidv = 100 that is 60
    // individuals starting at 40, and there are none when h >= nidv.
    n_unrelated = h < nidv ? nidv - h : 0;
  }
  // snp_seed_base is derived from the seed by an XOR, so per-SNP seeds are kept apart from the
  // master generator's own stream.
  return SimState{.rng = math::ChaCha12Rng::from_seed(seed),
                  .nsnp = nsnp,
                  .nidv = nidv,
                  .chunk_size = chunk_size,
                  .generated = 0,
                  .snp_seed_base = seed ^ 0xa5a55a5ad3c1ba7eULL,
                  .n_pairs = m,
                  .n_unrelated = n_unrelated,
                  .sire_idx = std::move(sire_idx),
                  .dam_idx = std::move(dam_idx),
                  .child_groups = std::move(child_groups),
                  .unrelated_idx = std::move(unrelated_idx),
                  .unrelated_default = unrelated_default,
                  .unrelated_first = h,
                  .maf_low = maf_low,
                  .maf_high = maf_high,
                  .homo = homo};
}

// Gives the size of the next chunk, capped by what is left. With nsnp = 1000, chunk_size = 300 and
// generated = 900 it returns 100; once every SNP has been produced it returns 0.
uint64_t sim_next_chunk_rows(const SimState& st) {
  if (st.generated >= st.nsnp) return 0;
  const uint64_t left = st.nsnp - st.generated;
  return left < st.chunk_size ? left : st.chunk_size;
}

void sim_check_chunk_shape(const SimState& st, uint64_t c) {
  // An array's byte count must fit a signed pointer difference.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Compares by division so that c * nidv is never computed and cannot overflow; c == 0 is skipped
  // to avoid dividing by zero.
  if (c != 0 && st.nidv > kMax / c)
    fail(ErrKind::Runtime, "sim chunk shape error: shape (" + std::to_string(c) + ", " + std::to_string(st.nidv) +
                               ") has more elements than an array can hold");
}

// Consumes c values from the state generator, so frequencies continue one sequence across chunks.
// Each lies in [maf_low, maf_low + span).
std::vector<float> sim_draw_frequencies(SimState& st, uint64_t c) {
  std::vector<float> p(c);
  const float span = st.maf_high - st.maf_low;
  for (uint64_t j = 0; j < c; ++j) {
    const float u = st.rng.uniform_f32();
    const float scaled = u * span;
    p[j] = scaled + st.maf_low;
  }
  return p;
}

// The SNP index t is multiplied and mixed into the base, so every SNP gets its own seed however
// the SNPs are chunked.
uint64_t sim_snp_seed(uint64_t snp_seed_base, uint64_t t) {
  return math::splitmix64_mix(snp_seed_base ^ (0x9e3779b97f4a7c15ULL * t));
}

namespace {

constexpr size_t kWordBatch = 1024;  // founder words drawn at once

// Keeps the top 24 bits and scales them to [0, 1); every such value is exactly representable as a
// float.
inline float word_to_unit(uint32_t x) { return static_cast<float>(x >> 8) * 0x1p-24f; }

// Founder genotypes from words: homozygous 2 when u < p, else 0; otherwise
// 0 when u < q0, 1 when u < q1, 2 beyond (q0 <= q1, so the comparisons add).
inline int8_t founder_of(float u, bool homo, float p, float q0, float q1) {
  if (homo) return static_cast<int8_t>(u < p ? 2 : 0);
  return static_cast<int8_t>((u >= q0 ? 1 : 0) + (u >= q1 ? 1 : 0));
}

}  // namespace

void sim_genotype_chunk_kernel(const SimState& st, uint64_t t, float p, int8_t* row) {
  // Every row gets a fresh generator from its SNP index, so the draw order below is fixed per SNP.
  // Any change to that order changes every simulated genotype.
  math::ChaCha12Rng rng = math::ChaCha12Rng::from_seed(sim_snp_seed(st.snp_seed_base, t));
  const float one_minus = 1.0f - p;
  const float q0 = one_minus * one_minus;
  const float het = (p + p) * one_minus;
  const float q1 = het + q0;
  const bool homo = st.homo;
  // Per pair, the draws are sire, dam, then one draw per child group (homozygous mode) or two
  // (otherwise).
  for (uint64_t i = 0; i < st.n_pairs; ++i) {
    const int8_t s = founder_of(rng.uniform_f32(), homo, p, q0, q1);
    const int8_t d = founder_of(rng.uniform_f32(), homo, p, q0, q1);
    row[st.sire_idx[i]] = s;
    row[st.dam_idx[i]] = d;
    for (const auto& group : st.child_groups) {
      int8_t child;
      if (homo) {
        // In homozygous mode a child copies one parent's genotype, each parent with probability
        // one half.
        child = rng.uniform_f32() < 0.5f ? s : d;
      } else {
        const float u1 = rng.uniform_f32();
        const float u2 = rng.uniform_f32();
        // Each parent passes an allele with probability genotype / 2. A parent with genotype 2
        // always passes one, since u < 1; genotype 1 passes one when u < 0.5; genotype 0 never
        // does.
        child = static_cast<int8_t>((static_cast<float>(s) > 2.0f * u1 ? 1 : 0) +
                                    (static_cast<float>(d) > 2.0f * u2 ? 1 : 0));
      }
      row[group[i]] = child;
    }
  }
  // Unrelated founders, one word each in list order, drawn in batches.
  uint32_t words[kWordBatch];
  const uint64_t count = st.n_unrelated;
  for (uint64_t done = 0; done < count;) {
    const size_t b = static_cast<size_t>(std::min<uint64_t>(kWordBatch, count - done));
    rng.fill_u32(words, b);
    if (st.unrelated_default) {
      int8_t* out = row + st.unrelated_first + done;
      if (homo)
        for (size_t k = 0; k < b; ++k) out[k] = founder_of(word_to_unit(words[k]), true, p, q0, q1);
      else
        for (size_t k = 0; k < b; ++k) out[k] = founder_of(word_to_unit(words[k]), false, p, q0, q1);
    } else {
      // This runs after the pedigree loop, so an index listed here that is also a pedigree slot
      // ends up with its unrelated draw.
      const uint64_t* idx = st.unrelated_idx.data() + done;
      for (size_t k = 0; k < b; ++k) row[idx[k]] = founder_of(word_to_unit(words[k]), homo, p, q0, q1);
    }
    done += b;
  }
}

// All sites are placed on chromosome "1" with alleles A and T. Each position is the SNP's global
// index, so the first simulated SNP has position 0.
std::vector<SiteRecord> sim_site_records(uint64_t first, uint64_t c) {
  const SiteRecord proto{"1", 0, "A", "T"};
  std::vector<SiteRecord> sites(c, proto);
  for (uint64_t j = 0; j < c; ++j) sites[j].pos = static_cast<int32_t>(static_cast<uint32_t>(first + j));
  return sites;
}

SimChunk sim_generate_chunk(const SimState& st, const std::vector<float>& freqs, uint64_t first) {
  const uint64_t c = freqs.size();
  const uint64_t n = st.nidv;
  SimChunk out;
  // The buffer starts uninitialised; the memset below zeroes each row, so individuals not covered
  // by the pedigree or unrelated set stay at 0.
  out.geno = OwnedArray<int8_t>::uninit({static_cast<int64_t>(c), static_cast<int64_t>(n)});
  int8_t* base = out.geno.data();
  // Each task writes only its own rows, so rows can be filled in any order.
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, c, 1), [&](const tbb::blocked_range<uint64_t>& r) {
    for (uint64_t j = r.begin(); j < r.end(); ++j) {
      int8_t* row = base + j * n;
      std::memset(row, 0, n);
      sim_genotype_chunk_kernel(st, first + j, freqs[j], row);
    }
  });
  out.sites = sim_site_records(first, c);
  return out;
}

// ---------------------------------------------------------------- traits

std::vector<float> draw_normal_effects(math::ChaCha12Rng& rng, uint64_t m, float sd) {
  std::vector<float> eff(m, 0.0f);
  // A non-positive or NaN sd, or m == 0, returns all zeros without drawing, so the generator does
  // not advance.
  if (!(sd > 0.0f) || m == 0) return eff;
  uint64_t j = 0;
  // Normals are drawn in pairs. When m is odd, the last draw keeps only the first half of its
  // pair.
  for (; j + 2 <= m; j += 2) rng.normal_pair_f32(sd, eff[j], eff[j + 1]);
  if (j < m) {
    // sd * sqrt(..) equals sqrt(..) * sd: the pair's first half is the value.
    float unused;
    rng.normal_pair_f32(sd, eff[j], unused);
  }
  return eff;
}

namespace {

constexpr uint64_t kTraitBlock = 256;  // samples per accumulator block

// Samples [i0, i1) (at most kTraitBlock): column sums in SNP order, kept in a
// block of accumulators so that every row is read contiguously.
__attribute__((always_inline)) inline void trait_block(float* y, const int8_t* g, uint64_t m, uint64_t n,
                                                       const float* beta, uint64_t i0, uint64_t i1) {
  // Holds at most kTraitBlock partial sums on the stack; callers keep w within that bound.
  float acc[kTraitBlock];
  const uint64_t w = i1 - i0;
  for (uint64_t k = 0; k < w; ++k) acc[k] = 0.0f;
  for (uint64_t j = 0; j < m; ++j) {
    const int8_t* row = g + j * n + i0;
    const float b = beta[j];
    for (uint64_t k = 0; k < w; ++k) {
      const float prod = static_cast<float>(row[k]) * b;
      acc[k] += prod;
    }
  }
  // Each sample's sum is added to y only after all SNPs. Tasks own disjoint sample blocks, so each
  // result is the same for any thread count and for both code paths.
  for (uint64_t k = 0; k < w; ++k) y[i0 + k] = acc[k] + y[i0 + k];
}

void trait_range_portable(float* y, const int8_t* g, uint64_t m, uint64_t n, const float* beta, uint64_t b0,
                          uint64_t b1) {
  for (uint64_t b = b0; b < b1; ++b) {
    const uint64_t i0 = b * kTraitBlock;
    const uint64_t i1 = std::min(n, i0 + kTraitBlock);
    trait_block(y, g, m, n, beta, i0, i1);
  }
}

// The same operations in the same order (no FMA under -ffp-contract=off and
// this target), eight lanes wide.
__attribute__((target("avx2"))) void trait_range_avx2(float* y, const int8_t* g, uint64_t m, uint64_t n,
                                                      const float* beta, uint64_t b0, uint64_t b1) {
  for (uint64_t b = b0; b < b1; ++b) {
    const uint64_t i0 = b * kTraitBlock;
    const uint64_t i1 = std::min(n, i0 + kTraitBlock);
    trait_block(y, g, m, n, beta, i0, i1);
  }
}

// The trait sums' level: 0 portable, 1 AVX2 (the same sums in the same order).
cpu::FamilyLevel g_level("sim_trait", [](const cpu::Features& f) { return f.avx2 ? 1 : 0; }, 1);

}  // namespace

void accumulate_trait_i8_f32(float* y, const int8_t* g, uint64_t m, uint64_t n, const float* beta) {
  if (m == 0 || n == 0) return;
  // For example, n = 1000 gives 4 blocks, the last covering samples 768 to 999.
  const uint64_t blocks = (n + kTraitBlock - 1) / kTraitBlock;
  const bool avx2 = g_level.get() >= 1;
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, blocks, 1), [&](const tbb::blocked_range<uint64_t>& r) {
    if (avx2)
      trait_range_avx2(y, g, m, n, beta, r.begin(), r.end());
    else
      trait_range_portable(y, g, m, n, beta, r.begin(), r.end());
  });
}

void check_beta_sd(float sd) {
  // The negated form rejects NaN, infinities and negative values.
  if (!(std::isfinite(sd) && sd >= 0.0f)) value_error("beta_sd must be finite and >= 0");
}

// ---------------------------------------------------------------- entry bodies

namespace {

// The trait vector's checks: contiguous, one entry per sample.
void check_trait_vector(const ArrayMut<float, 1>& y, uint64_t n) {
  // The stride is checked only when there is more than one element, since it does not matter for a
  // vector of length 0 or 1.
  if (y.shape[0] > 1 && y.strides[0] != 1) fail(ErrKind::Value, "y must be contiguous float32 1D");
  if (static_cast<uint64_t>(y.shape[0]) != n)
    fail(ErrKind::Value,
         "y length mismatch: got " + std::to_string(y.shape[0]) + ", expected " + std::to_string(n));
}

// The next chunk of `st`, with the trait update of `effects_rng` when given.
SimChunkResult next_chunk_of(SimState& st, ArrayMut<float, 1>* y, math::ChaCha12Rng* effects_rng, float beta_sd) {
  // Once every SNP has been produced this returns nothing, before y is checked.
  const uint64_t c = sim_next_chunk_rows(st);
  if (c == 0) return std::nullopt;
  if (y) check_trait_vector(*y, st.nidv);
  sim_check_chunk_shape(st, c);
  // The generators are copied before any draw, so the restore in the catch block leaves the state
  // as if the call never happened.
  const math::ChaCha12Rng saved_rng = st.rng;
  std::optional<math::ChaCha12Rng> saved_effects;
  if (effects_rng) saved_effects.emplace(*effects_rng);
  try {
    std::vector<float> freqs = sim_draw_frequencies(st, c);
    std::vector<float> effects;
    if (effects_rng) effects = draw_normal_effects(*effects_rng, c, beta_sd);
    SimChunk chunk;
    {
      // Only work that does not touch the generators runs inside this scope; frequencies and
      // effects are drawn before it.
      HostReleased unlocked;
      chunk = sim_generate_chunk(st, freqs, st.generated);
      if (y) accumulate_trait_i8_f32(y->data, chunk.geno.data(), c, st.nidv, effects.data());
    }
    // The count advances only after generation and accumulation succeed, which keeps it consistent
    // with the restored generators when an exception is thrown.
    st.generated += c;
    return std::make_tuple(std::move(chunk.geno), std::move(chunk.sites));
  } catch (...) {
    st.rng = saved_rng;
    if (effects_rng) *effects_rng = *saved_effects;
    throw;
  }
}

float checked_sd(double beta_sd) {
  const float sd = static_cast<float>(beta_sd);
  check_beta_sd(sd);
  return sd;
}

}  // namespace

SimState sim_state_from_args(SimStateArgs in) {
  return sim_state_new(in.nsnp, in.nidv, in.chunk_size, in.seed, in.homo, static_cast<float>(in.maf_low),
                       static_cast<float>(in.maf_high), std::move(in.sire_idx), std::move(in.dam_idx),
                       std::move(in.child_groups), std::move(in.unrelated_idx));
}

SimEngineState sim_engine_new(SimEngineArgs in) {
  const float sd = static_cast<float>(in.beta_sd);
  const uint64_t beta_seed = in.beta_seed;
  SimState st = sim_state_from_args(std::move(in));
  // sd is checked only after the state arguments, so state errors are reported first.
  check_beta_sd(sd);
  return SimEngineState{math::ChaCha12Rng::from_seed(beta_seed), sd, std::move(st)};
}

SimTraitAccumulatorState sim_accumulator_new(const SimAccumulatorArgs& in) {
  const float sd = checked_sd(in.beta_sd);
  return SimTraitAccumulatorState{math::ChaCha12Rng::from_seed(in.seed), sd};
}

SimChunkResult sim_next_chunk(SimState& st) { return next_chunk_of(st, nullptr, nullptr, 0.0f); }

SimChunkResult sim_engine_next_chunk(SimEngineState& e, ArrayMut<float, 1> y) {
  return next_chunk_of(e.state, &y, &e.beta_rng, e.beta_sd);
}

void sim_engine_set_beta_sd(SimEngineState& e, double beta_sd) { e.beta_sd = checked_sd(beta_sd); }
void sim_engine_reset_beta_seed(SimEngineState& e, uint64_t seed) { e.beta_rng = math::ChaCha12Rng::from_seed(seed); }
void sim_accumulator_set_beta_sd(SimTraitAccumulatorState& a, double beta_sd) { a.beta_sd = checked_sd(beta_sd); }
void sim_accumulator_reset_seed(SimTraitAccumulatorState& a, uint64_t seed) {
  a.rng = math::ChaCha12Rng::from_seed(seed);
}

void sim_accumulator_accumulate(SimTraitAccumulatorState& a, ArrayMut<float, 1> y, Contig<int8_t, 2> g) {
  const uint64_t m = static_cast<uint64_t>(g.dim(0));
  check_trait_vector(y, static_cast<uint64_t>(g.dim(1)));
  // Returns before any draw when there is nothing to add, so the accumulator's generator does not
  // advance.
  if (y.shape[0] == 0 || m == 0 || !(a.beta_sd > 0.0f)) return;
  const std::vector<float> effects = draw_normal_effects(a.rng, m, a.beta_sd);
  HostReleased unlocked;
  accumulate_trait_i8_f32(y.data, g.data(), m, static_cast<uint64_t>(g.dim(1)), effects.data());
}

void sim_trait_accumulate_body(ArrayMut<float, 1> y, Contig<int8_t, 2> g, Contig<float, 1> beta) {
  const uint64_t m = static_cast<uint64_t>(g.dim(0));
  const uint64_t n = static_cast<uint64_t>(g.dim(1));
  check_trait_vector(y, n);
  // Empty inputs return before the beta length check, so a mismatched beta is not reported in that
  // case.
  if (y.shape[0] == 0 || m == 0) return;
  if (beta.size() != m)
    fail(ErrKind::Value, "beta length mismatch: got " + std::to_string(beta.size()) + ", expected " + std::to_string(m));
  accumulate_trait_i8_f32(y.data, g.data(), m, n, beta.data());
}

}  // namespace kp::sim
