// Simulated genotypes and traits, reproducible from a seed. Python-free.
//
// A genotype stream is nsnp SNPs for nidv individuals, cut into chunks of at
// most chunk_size SNPs: row-major int8 matrices (SNPs x individuals) holding
// 0, 1 or 2 copies of the simulated allele. Every SNP's allele frequency is
// drawn in stream order from the state's generator; the genotypes of a SNP
// come from a generator of its own, keyed from the seed and the SNP's stream
// position, so a chunk's rows are generated in parallel and the stream is the
// same for every chunk size and thread count.
//
// A trait is accumulated over chunks: y[i] += sum over j of g[j, i] * beta[j]
// in single precision, SNPs in ascending order, one sample per worker.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "io/site.hpp"
#include "math/rng.hpp"
#include "core/values.hpp"

namespace kp::sim {

// The validated state of a genotype stream (fields as the constructor gives
// them). The default unrelated list h .. nidv-1 is kept as its first index,
// not as a list, so a huge nidv costs nothing until chunks are made.
struct SimState {
  math::ChaCha12Rng rng;  // allele frequencies only
  uint64_t nsnp = 0;
  uint64_t nidv = 0;
  uint64_t chunk_size = 0;
  uint64_t generated = 0;  // SNPs handed out so far
  uint64_t snp_seed_base = 0;
  uint64_t n_pairs = 0;
  uint64_t n_unrelated = 0;
  std::vector<uint64_t> sire_idx;
  std::vector<uint64_t> dam_idx;
  std::vector<std::vector<uint64_t>> child_groups;  // each of n_pairs entries
  std::vector<uint64_t> unrelated_idx;              // the caller's list, when given
  bool unrelated_default = true;                    // else: unrelated_first .. nidv-1
  uint64_t unrelated_first = 0;
  float maf_low = 0.0f;
  float maf_high = 0.0f;
  bool homo = false;
};

// Checks the arguments (ValueError messages, first failure wins) and builds
// the state with its generator seeded from `seed`.
SimState sim_state_new(uint64_t nsnp, uint64_t nidv, uint64_t chunk_size, uint64_t seed, bool homo, float maf_low,
                       float maf_high, std::vector<uint64_t> sire_idx, std::vector<uint64_t> dam_idx,
                       std::vector<std::vector<uint64_t>> child_groups, std::vector<uint64_t> unrelated_idx);

// Rows of the next chunk: min(nsnp - generated, chunk_size); 0 when done.
uint64_t sim_next_chunk_rows(const SimState& st);

// Refuses (RuntimeError "sim chunk shape error: ...") a chunk of c rows whose
// element count does not fit an array. Draws nothing.
void sim_check_chunk_shape(const SimState& st, uint64_t c);

// The next c allele frequencies from the state's generator, one draw each:
// u * (maf_high - maf_low) + maf_low in single precision.
std::vector<float> sim_draw_frequencies(SimState& st, uint64_t c);

struct SimChunk {
  OwnedArray<int8_t> geno;  // (c, nidv), row-major
  std::vector<SiteRecord> sites;
};

// Genotypes of the c SNPs starting at stream position `first`, rows generated
// in parallel on the process-wide pool. Does not touch the state's generator
// or `generated`. Run it without the interpreter lock.
SimChunk sim_generate_chunk(const SimState& st, const std::vector<float>& freqs, uint64_t first);

// One row: the SNP at stream position t with frequency p, into row[0 .. nidv)
// (which the caller has zero-filled).
void sim_genotype_chunk_kernel(const SimState& st, uint64_t t, float p, int8_t* row);

// The per-SNP generator seed of stream position t (SplitMix64 finaliser).
uint64_t sim_snp_seed(uint64_t snp_seed_base, uint64_t t);

// Site records of stream positions first .. first + c - 1: chrom "1",
// pos = low 32 bits of t, alleles "A" / "T".
std::vector<SiteRecord> sim_site_records(uint64_t first, uint64_t c);

// ---------------------------------------------------------------- traits

// m effects of deviation sd by single-precision Box-Muller pairs; the last of
// an odd m takes a pair's first half. Uses 2 * ceil(m / 2) words of `rng`;
// sd <= 0 or m = 0 gives zeros and draws nothing.
std::vector<float> draw_normal_effects(math::ChaCha12Rng& rng, uint64_t m, float sd);

// y[i] = (sum over j ascending of float(g[j*n + i]) * beta[j]) + y[i] for
// i < n, with g row-major m x n. Parallel over samples on the process-wide
// pool; each sample summed by one worker in order, so the result does not
// depend on the thread count. m = 0 changes nothing.
void accumulate_trait_i8_f32(float* y, const int8_t* g, uint64_t m, uint64_t n, const float* beta);

// "beta_sd must be finite and >= 0" (ValueError) unless sd is finite and >= 0.
void check_beta_sd(float sd);

struct SimTraitAccumulatorState {
  math::ChaCha12Rng rng;
  float beta_sd = 0.0f;
};

struct SimEngineState {
  math::ChaCha12Rng beta_rng;
  float beta_sd = 0.0f;
  SimState state;
};

// ---------------------------------------------------------------- entry bodies
// Argument errors are ValueError; only an oversized chunk is a RuntimeError.
// The caller holds the interpreter lock: draws happen with it, genotype rows
// and trait sums let other interpreter threads run (HostReleased).

// The simulator's settings: sizes, frequencies, seed and pedigree.
struct SimStateArgs {
  uint64_t nsnp{0};
  uint64_t nidv{0};
  uint64_t chunk_size{50000};
  double maf_low{0.02};
  double maf_high{0.45};
  uint64_t seed{1};
  bool homo{false};
  std::vector<uint64_t> sire_idx{};
  std::vector<uint64_t> dam_idx{};
  std::vector<std::vector<uint64_t>> child_groups{};
  std::vector<uint64_t> unrelated_idx{};
};
struct SimEngineArgs : SimStateArgs {
  uint64_t beta_seed{1};
  double beta_sd{0.0};
};
struct SimAccumulatorArgs {
  uint64_t seed{1};
  double beta_sd{0.0};
};

// A chunk's genotypes (SNPs x samples) and its site records; none past the end.
using SimChunkResult = std::optional<std::tuple<OwnedArray<int8_t>, std::vector<SiteRecord>>>;

SimState sim_state_from_args(SimStateArgs in);
SimEngineState sim_engine_new(SimEngineArgs in);
SimTraitAccumulatorState sim_accumulator_new(const SimAccumulatorArgs& in);

// The next chunk; the engine's also adds its trait update to y (contiguous,
// one entry per sample). State (generators, `generated`) changes only when a
// chunk is returned.
SimChunkResult sim_next_chunk(SimState& st);
SimChunkResult sim_engine_next_chunk(SimEngineState& e, ArrayMut<float, 1> y);

// check_beta_sd, then set; reseeding replaces the effects generator.
void sim_engine_set_beta_sd(SimEngineState& e, double beta_sd);
void sim_engine_reset_beta_seed(SimEngineState& e, uint64_t seed);
void sim_accumulator_set_beta_sd(SimTraitAccumulatorState& a, double beta_sd);
void sim_accumulator_reset_seed(SimTraitAccumulatorState& a, uint64_t seed);

// y += g^T * effects, the effects drawn from the accumulator (none drawn when
// y or g is empty or beta_sd is 0).
void sim_accumulator_accumulate(SimTraitAccumulatorState& a, ArrayMut<float, 1> y, Contig<int8_t, 2> g);
// y += g^T * beta, with len(beta) = rows of g.
void sim_trait_accumulate_body(ArrayMut<float, 1> y, Contig<int8_t, 2> g, Contig<float, 1> beta);

}  // namespace kp::sim
