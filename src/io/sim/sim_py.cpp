// Python entries of the simulators: SimChunkGenerator, SimEngine,
// SimTraitAccumulator and sim_trait_accumulate_i8_f32. Argument errors are
// ValueError; only an oversized chunk is a RuntimeError. Draws happen with the
// interpreter lock held, genotype rows and trait sums without it.
#include <optional>
#include <tuple>

#include "io/sim/sim.hpp"
#include "io/siteinfo_py.hpp"
#include "py/bind.hpp"

namespace kp::py {
namespace {

using sim::SimEngineState;
using sim::SimState;
using sim::SimTraitAccumulatorState;

using ChunkResult = std::optional<std::tuple<OwnedArray<int8_t>, std::vector<SiteRecord>>>;
using IndexList = std::vector<uint64_t>;
using IndexGroups = std::vector<std::vector<uint64_t>>;

// The trait vector's checks: contiguous, one entry per sample.
void check_trait_vector(const ArrayMut<float, 1>& y, uint64_t n) {
  // The stride is only checked when there are at least two entries, because a stride means nothing
  // for an empty or one-entry y; the element type is already fixed by the argument type.
  if (y.shape[0] > 1 && y.strides[0] != 1) fail(ErrKind::Value, "y must be contiguous float32 1D");
  // An empty y passes only when n is 0.
  if (static_cast<uint64_t>(y.shape[0]) != n)
    fail(ErrKind::Value,
         "y length mismatch: got " + std::to_string(y.shape[0]) + ", expected " + std::to_string(n));
}

// The next chunk of `st`, with the trait update of `effects_rng` when given.
// State (generators, `generated`) changes only when a chunk is returned.
ChunkResult next_chunk_of(SimState& st, ArrayMut<float, 1>* y, math::ChaCha12Rng* effects_rng, float beta_sd) {
  // c is min(nsnp - generated, chunk_size). For example, nsnp = 120000 and chunk_size = 50000 give
  // chunks of 50000, 50000 and 20000 rows, then 0.
  const uint64_t c = sim::sim_next_chunk_rows(st);
  // Past the end, nothing is checked or drawn, so a wrongly sized y is not reported once the
  // stream is done.
  if (c == 0) return std::nullopt;
  // y and the shape are checked before any draw, so a refused call leaves every generator as it
  // was.
  if (y) check_trait_vector(*y, st.nidv);
  sim::sim_check_chunk_shape(st, c);
  // Both generators are copied so that a failure anywhere below (a draw, generation or allocation)
  // can put them back. `generated` needs no copy because it only moves after everything has
  // succeeded.
  const math::ChaCha12Rng saved_rng = st.rng;
  std::optional<math::ChaCha12Rng> saved_effects;
  if (effects_rng) saved_effects.emplace(*effects_rng);
  try {
    // The frequencies come from the state's generator and the effects from the caller's own, so
    // the genotype stream is the same whether or not effects are drawn.
    std::vector<float> freqs = sim::sim_draw_frequencies(st, c);
    std::vector<float> effects;
    // With beta_sd 0, draw_normal_effects gives c zeros and draws nothing, so y still gets the sum
    // but it adds zeros. For SimChunkGenerator, effects stays empty and is never read, because y
    // is null too.
    if (effects_rng) effects = sim::draw_normal_effects(*effects_rng, c, beta_sd);
    sim::SimChunk chunk;
    {
      // The lock is released only for the genotype rows and the trait sum. The draws above and the
      // state update below run with it held.
      GilRelease unlocked;
      // The chunk starts at stream position `generated`. sim_generate_chunk only reads the state,
      // which is what makes the restore in the catch enough.
      chunk = sim::sim_generate_chunk(st, freqs, st.generated);
      // effects has exactly c entries, one per chunk row, and y has nidv entries, as checked
      // above.
      if (y) sim::accumulate_trait_i8_f32(y->data, chunk.geno.data(), c, st.nidv, effects.data());
    }
    // Advanced only after the rows and the trait update are both finished, so a failed call can be
    // repeated at the same stream position.
    st.generated += c;
    return std::make_tuple(std::move(chunk.geno), std::move(chunk.sites));
  } catch (...) {
    // Both generators go back to their copies before the error is passed on, so the next call
    // redraws the same frequencies and effects.
    st.rng = saved_rng;
    if (effects_rng) *effects_rng = *saved_effects;
    throw;
  }
}

// The simulator's settings: sizes, frequencies, seed and pedigree.
struct StateIn {
  uint64_t nsnp, nidv, chunk_size;
  double maf_low, maf_high;
  uint64_t seed;
  bool homo;
  IndexList sire_idx, dam_idx;
  IndexGroups child_groups;
  IndexList unrelated_idx;
};
struct EngineIn : StateIn {
  uint64_t beta_seed;
  double beta_sd;
};

// Both constructors, SimChunkGenerator and SimEngine, share this argument group. nsnp and nidv
// have no default and so are required; every other argument has the default shown.
auto state_group() {
  using S = StateIn;
  return group(arg<&S::nsnp>("nsnp"), arg<&S::nidv>("nidv"), arg<&S::chunk_size>("chunk_size", 50000),
               arg<&S::maf_low>("maf_low", 0.02), arg<&S::maf_high>("maf_high", 0.45), arg<&S::seed>("seed", 1),
               arg<&S::homo>("homo", false), arg<&S::sire_idx>("sire_idx", IndexList{}),
               arg<&S::dam_idx>("dam_idx", IndexList{}), arg<&S::child_groups>("child_groups", IndexGroups{}),
               arg<&S::unrelated_idx>("unrelated_idx", IndexList{}));
}

SimState state_from_args(StateIn in) {
  // maf_low and maf_high are narrowed to float before sim_state_new checks them, so the checks see
  // the single-precision values.
  return sim::sim_state_new(in.nsnp, in.nidv, in.chunk_size, in.seed, in.homo, static_cast<float>(in.maf_low),
                            static_cast<float>(in.maf_high), std::move(in.sire_idx), std::move(in.dam_idx),
                            std::move(in.child_groups), std::move(in.unrelated_idx));
}

// ---------------------------------------------------------------- SimChunkGenerator

const auto kGeneratorNew = ctor<SimState>(sig<StateIn>("SimChunkGenerator", state_group()), state_from_args);

const auto kGeneratorNext = method<SimState>(sig("next_chunk"), [](SimState& st) {
  // No trait vector and no effects generator, so beta_sd is never used.
  return next_chunk_of(st, nullptr, nullptr, 0.0f);
}).errors(map_value);

// These three getters back n_snps, n_samples and generated_snps.
uint64_t state_nsnp(const SimState& st) { return st.nsnp; }
uint64_t state_nidv(const SimState& st) { return st.nidv; }
uint64_t state_generated(const SimState& st) { return st.generated; }

// ---------------------------------------------------------------- SimEngine

const auto kEngineNew = ctor<SimEngineState>(
    sig<EngineIn>("SimEngine", state_group(), arg<&EngineIn::beta_seed>("beta_seed", 1),
                  arg<&EngineIn::beta_sd>("beta_sd", 0.0)),
    [](EngineIn in) {
      // Narrowing to float turns a double too large for float into inf, which check_beta_sd
      // refuses just like NaN.
      const float sd = static_cast<float>(in.beta_sd);
      const uint64_t beta_seed = in.beta_seed;
      // The state is checked before beta_sd, so a state error is reported first. beta_seed is read
      // before `in` is moved from.
      SimState st = state_from_args(std::move(in));
      sim::check_beta_sd(sd);
      // The effects generator has its own seed, so changing beta_seed leaves the genotype stream
      // unchanged.
      return SimEngineState{math::ChaCha12Rng::from_seed(beta_seed), sd, std::move(st)};
    });

const auto kEngineNext =
    method<SimEngineState>(sig("next_chunk", arg<ArrayMut<float, 1>>("y")), [](SimEngineState& e,
                                                                                 ArrayMut<float, 1> y) {
      // Effects come from the engine's beta_rng with its current beta_sd, and y must have one
      // entry per sample.
      return next_chunk_of(e.state, &y, &e.beta_rng, e.beta_sd);
    }).errors(map_value);

const auto kEngineSetSd = method<SimEngineState>(sig("set_beta_sd", arg<double>("beta_sd")),
                                                 [](SimEngineState& e, double beta_sd) {
                                                   const float sd = static_cast<float>(beta_sd);
                                                   sim::check_beta_sd(sd);
                                                   // The value is stored only after the check passes,
                                                   // so a refused value keeps the old one.
                                                   e.beta_sd = sd;
                                                 })
                              .errors(map_value);

const auto kEngineReseed = method<SimEngineState>(sig("reset_beta_seed", arg<uint64_t>("seed")),
                                                  [](SimEngineState& e, uint64_t seed) {
                                                    // Later chunks draw their effects from the new
                                                    // generator; the genotype stream and `generated` are
                                                    // untouched.
                                                    e.beta_rng = math::ChaCha12Rng::from_seed(seed);
                                                  })
                               .errors(map_value);

uint64_t engine_nsnp(const SimEngineState& e) { return e.state.nsnp; }
uint64_t engine_nidv(const SimEngineState& e) { return e.state.nidv; }
uint64_t engine_generated(const SimEngineState& e) { return e.state.generated; }

// ---------------------------------------------------------------- SimTraitAccumulator

struct AccIn {
  uint64_t seed;
  double beta_sd;
};
const auto kAccNew = ctor<SimTraitAccumulatorState>(
    sig<AccIn>("SimTraitAccumulator", arg<&AccIn::seed>("seed", 1), arg<&AccIn::beta_sd>("beta_sd", 0.0)),
    [](const AccIn& in) {
      // Same narrowing and check as SimEngine.
      const float sd = static_cast<float>(in.beta_sd);
      sim::check_beta_sd(sd);
      return SimTraitAccumulatorState{math::ChaCha12Rng::from_seed(in.seed), sd};
    });

const auto kAccAccumulate = method<SimTraitAccumulatorState>(
    sig("accumulate_chunk", arg<ArrayMut<float, 1>>("y"), arg<Contig<int8_t, 2>>("g")),
    [](SimTraitAccumulatorState& a, ArrayMut<float, 1> y, Contig<int8_t, 2> g) {
      // Rows of g are SNPs (m), columns are samples; y must match the column count.
      const uint64_t m = static_cast<uint64_t>(g.dim(0));
      // y is checked before the early return, so a mismatch is reported even when nothing would be
      // drawn.
      check_trait_vector(y, static_cast<uint64_t>(g.dim(1)));
      // Once the check has passed, beta_sd is never negative, so this returns only for an empty y
      // or g or a beta_sd of 0. In those cases the generator does not advance, and the effect
      // sequence depends only on calls that add something.
      if (y.shape[0] == 0 || m == 0 || !(a.beta_sd > 0.0f)) return;
      // The m effects are drawn while the lock is still held, before it is released for the sum.
      const std::vector<float> effects = sim::draw_normal_effects(a.rng, m, a.beta_sd);
      GilRelease unlocked;
      sim::accumulate_trait_i8_f32(y.data, g.data(), m, static_cast<uint64_t>(g.dim(1)), effects.data());
    }).errors(map_value);

const auto kAccSetSd = method<SimTraitAccumulatorState>(sig("set_beta_sd", arg<double>("beta_sd")),
                                                        [](SimTraitAccumulatorState& a, double beta_sd) {
                                                          const float sd = static_cast<float>(beta_sd);
                                                          sim::check_beta_sd(sd);
                                                          a.beta_sd = sd;
                                                        })
                           .errors(map_value);

const auto kAccReseed = method<SimTraitAccumulatorState>(sig("reset_seed", arg<uint64_t>("seed")),
                                                         [](SimTraitAccumulatorState& a, uint64_t seed) {
                                                           a.rng = math::ChaCha12Rng::from_seed(seed);
                                                         })
                            .errors(map_value);

// The stored float is widened to double, so a beta_sd set to 0.1 reads back as about
// 0.10000000149.
double acc_beta_sd(const SimTraitAccumulatorState& a) { return static_cast<double>(a.beta_sd); }

// ---------------------------------------------------------------- sim_trait_accumulate_i8_f32

const auto kTraitAccumulate = function(
    sig("sim_trait_accumulate_i8_f32", arg<ArrayMut<float, 1>>("y"), arg<Contig<int8_t, 2>>("g"),
        arg<Contig<float, 1>>("beta")),
    [](ArrayMut<float, 1> y, Contig<int8_t, 2> g, Contig<float, 1> beta) {
      const uint64_t m = static_cast<uint64_t>(g.dim(0));
      const uint64_t n = static_cast<uint64_t>(g.dim(1));
      check_trait_vector(y, n);
      // An empty y or g returns before beta is checked, so any beta length is accepted then.
      if (y.shape[0] == 0 || m == 0) return;
      // Otherwise beta must have one entry per row of g.
      if (beta.size() != m)
        fail(ErrKind::Value, "beta length mismatch: got " + std::to_string(beta.size()) + ", expected " + std::to_string(m));
      sim::accumulate_trait_i8_f32(y.data, g.data(), m, n, beta.data());
    }).errors(map_value);

}  // namespace

// These exports expose SimState, SimEngineState and SimTraitAccumulatorState as Python classes
// built from the constructors, methods and getters above.
KP_EXPORT_CLASS(cls_sim_chunk_generator, class_def<SimState>("SimChunkGenerator")
                                             .init<kGeneratorNew>()
                                             .def<kGeneratorNext>()
                                             .get<&state_nsnp>("n_snps")
                                             .get<&state_nidv>("n_samples")
                                             .get<&state_generated>("generated_snps"));

KP_EXPORT_CLASS(cls_sim_engine, class_def<SimEngineState>("SimEngine")
                                    .init<kEngineNew>()
                                    .def<kEngineNext>()
                                    .def<kEngineSetSd>()
                                    .def<kEngineReseed>()
                                    .get<&engine_nsnp>("n_snps")
                                    .get<&engine_nidv>("n_samples")
                                    .get<&engine_generated>("generated_snps"));

KP_EXPORT_CLASS(cls_sim_trait_accumulator, class_def<SimTraitAccumulatorState>("SimTraitAccumulator")
                                               .init<kAccNew>()
                                               .def<kAccAccumulate>()
                                               .def<kAccSetSd>()
                                               .def<kAccReseed>()
                                               .get<&acc_beta_sd>("beta_sd"));

KP_EXPORT_FUNCTION(fn_sim_trait_accumulate_i8_f32, kTraitAccumulate);

}  // namespace kp::py
