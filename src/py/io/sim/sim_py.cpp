// Python entries of the simulators: SimChunkGenerator, SimEngine,
// SimTraitAccumulator and sim_trait_accumulate_i8_f32 (bodies in
// io/sim/sim.hpp). Argument errors are ValueError.
#include "io/sim/sim.hpp"
#include "py/io/siteinfo_py.hpp"
#include "py/bind.hpp"

namespace kp::py {
namespace {

using namespace sim;

using IndexList = std::vector<uint64_t>;
using IndexGroups = std::vector<std::vector<uint64_t>>;
using Y = ArrayMut<float, 1>;
using G = Contig<int8_t, 2>;

template <class S>
auto state_group() {
  // Builds the parameter list that SimChunkGenerator and SimEngine share, templated on the args
  // struct so both constructors list the same state fields in the same order. nsnp and nidv come
  // first through KP_ARG, and the rest follow through KP_DEF or KP_DEF_QUIET. Reordering this
  // group reorders the parameters of both classes at once.
  return group(KP_ARG(S, nsnp), KP_ARG(S, nidv), KP_DEF(S, chunk_size), KP_DEF(S, maf_low),
               KP_DEF(S, maf_high), KP_DEF(S, seed), KP_DEF(S, homo), KP_DEF_QUIET(S, sire_idx),
               KP_DEF_QUIET(S, dam_idx), KP_DEF_QUIET(S, child_groups),
               KP_DEF_QUIET(S, unrelated_idx));
}
using E = SimEngineArgs;
using A = SimAccumulatorArgs;

// Turns a member pointer of SimState into a getter on SimEngineState by applying it with
// std::invoke to the engine's embedded state. This lets SimEngine show the same n_snps, n_samples
// and generated_snps as the generator without fields of its own.
template <auto F>
auto of_state(const SimEngineState& e) { return std::invoke(F, e.state); }
// The static_cast makes Python always receive beta_sd as a double, whatever type the accumulator
// stores it in.
double acc_beta_sd(const SimTraitAccumulatorState& a) { return static_cast<double>(a.beta_sd); }

using SS = SimState;
using ES = SimEngineState;
using AS = SimTraitAccumulatorState;
// Python arguments are parsed into SimStateArgs through the shared group, then sim_state_from_args
// builds the SimState that the instance holds.
const auto kGenNew =
    ctor<SS>(sig<SimStateArgs>("SimChunkGenerator", state_group<SimStateArgs>()), &sim_state_from_args);
// next_chunk takes nothing beyond the instance, and failures from the body go through map_value.
const auto kGenNext = method<SS>(sig("next_chunk"), &sim_next_chunk).errors(map_value);

// The engine takes the same state group under SimEngineArgs, then beta_seed and beta_sd, so those
// two always come after every state parameter.
const auto kEngNew =
    ctor<ES>(sig<E>("SimEngine", state_group<E>(), KP_DEF(E, beta_seed), KP_DEF(E, beta_sd)), &sim_engine_new);
// y is a mutable one-dimensional float array handed to the body, so the caller supplies the buffer
// for the chunk.
const auto kEngNext = method<ES>(sig("next_chunk", arg<Y>("y")), &sim_engine_next_chunk).errors(map_value);
const auto kEngSetSd =
    method<ES>(sig("set_beta_sd", arg<double>("beta_sd")), &sim_engine_set_beta_sd).errors(map_value);
const auto kEngReseed =
    method<ES>(sig("reset_beta_seed", arg<uint64_t>("seed")), &sim_engine_reset_beta_seed).errors(map_value);

// The accumulator is built from only seed and beta_sd and holds no genotype state; genotypes
// arrive with each accumulate_chunk call.
const auto kAccNew =
    ctor<AS>(sig<A>("SimTraitAccumulator", KP_DEF(A, seed), KP_DEF(A, beta_sd)), &sim_accumulator_new);
// y is a mutable float vector and g a contiguous two-dimensional int8 matrix, both passed straight
// to sim_accumulator_accumulate.
const auto kAccAdd =
    method<AS>(sig("accumulate_chunk", arg<Y>("y"), arg<G>("g")), &sim_accumulator_accumulate).errors(map_value);
const auto kAccSetSd =
    method<AS>(sig("set_beta_sd", arg<double>("beta_sd")), &sim_accumulator_set_beta_sd).errors(map_value);
const auto kAccReseed =
    method<AS>(sig("reset_seed", arg<uint64_t>("seed")), &sim_accumulator_reset_seed).errors(map_value);

}  // namespace

// Only getters are registered, so n_snps, n_samples and generated_snps are read-only from Python.
KP_EXPORT_CLASS(cls_sim_chunk_generator, class_def<SS>("SimChunkGenerator")
                                             .init<kGenNew>()
                                             .def<kGenNext>()
                                             .get<&SS::nsnp>("n_snps")
                                             .get<&SS::nidv>("n_samples")
                                             .get<&SS::generated>("generated_snps"));

// The three getters go through of_state, so they read the SimState inside the engine rather than
// fields of SimEngineState.
KP_EXPORT_CLASS(cls_sim_engine, class_def<ES>("SimEngine")
                                    .init<kEngNew>()
                                    .def<kEngNext>()
                                    .def<kEngSetSd>()
                                    .def<kEngReseed>()
                                    .get<&of_state<&SS::nsnp>>("n_snps")
                                    .get<&of_state<&SS::nidv>>("n_samples")
                                    .get<&of_state<&SS::generated>>("generated_snps"));

// beta_sd is exposed read-only through acc_beta_sd; changing it goes through set_beta_sd.
KP_EXPORT_CLASS(cls_sim_trait_accumulator, class_def<AS>("SimTraitAccumulator")
                                               .init<kAccNew>()
                                               .def<kAccAdd>()
                                               .def<kAccSetSd>()
                                               .def<kAccReseed>()
                                               .get<&acc_beta_sd>("beta_sd"));

// This free function takes beta explicitly as a contiguous float vector, whereas the accumulator
// class is configured with a seed and beta_sd instead.
KP_EXPORT(function(sig("sim_trait_accumulate_i8_f32", arg<Y>("y"), arg<G>("g"), arg<Contig<float, 1>>("beta")),
                   &sim_trait_accumulate_body)
              .errors(map_value));

}  // namespace kp::py
