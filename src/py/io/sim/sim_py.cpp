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
  return group(arg<&S::nsnp>("nsnp"), arg<&S::nidv>("nidv"), arg<&S::chunk_size>("chunk_size", 50000),
               arg<&S::maf_low>("maf_low", 0.02), arg<&S::maf_high>("maf_high", 0.45), arg<&S::seed>("seed", 1),
               arg<&S::homo>("homo", false), arg<&S::sire_idx>("sire_idx", IndexList{}),
               arg<&S::dam_idx>("dam_idx", IndexList{}), arg<&S::child_groups>("child_groups", IndexGroups{}),
               arg<&S::unrelated_idx>("unrelated_idx", IndexList{}));
}
using E = SimEngineArgs;
using A = SimAccumulatorArgs;

template <class T>
uint64_t nsnp(const T& s) { return s.nsnp; }
template <class T>
uint64_t nidv(const T& s) { return s.nidv; }
template <class T>
uint64_t generated(const T& s) { return s.generated; }
template <auto F>
auto of_state(const SimEngineState& e) { return F(e.state); }
double acc_beta_sd(const SimTraitAccumulatorState& a) { return static_cast<double>(a.beta_sd); }


using SS = SimState;
using ES = SimEngineState;
using AS = SimTraitAccumulatorState;
const auto kGenNew = ctor<SS>(sig<SimStateArgs>("SimChunkGenerator", state_group<SimStateArgs>()), &sim_state_from_args);
const auto kGenNext = method<SS>(sig("next_chunk"), &sim_next_chunk).errors(map_value);

const auto kEngNew = ctor<ES>(sig<E>("SimEngine", state_group<E>(), arg<&E::beta_seed>("beta_seed", 1),
                                     arg<&E::beta_sd>("beta_sd", 0.0)),
                              &sim_engine_new);
const auto kEngNext = method<ES>(sig("next_chunk", arg<Y>("y")), &sim_engine_next_chunk).errors(map_value);
const auto kEngSetSd =
    method<ES>(sig("set_beta_sd", arg<double>("beta_sd")), &sim_engine_set_beta_sd).errors(map_value);
const auto kEngReseed =
    method<ES>(sig("reset_beta_seed", arg<uint64_t>("seed")), &sim_engine_reset_beta_seed).errors(map_value);

const auto kAccNew = ctor<AS>(
    sig<A>("SimTraitAccumulator", arg<&A::seed>("seed", 1), arg<&A::beta_sd>("beta_sd", 0.0)), &sim_accumulator_new);
const auto kAccAdd =
    method<AS>(sig("accumulate_chunk", arg<Y>("y"), arg<G>("g")), &sim_accumulator_accumulate).errors(map_value);
const auto kAccSetSd =
    method<AS>(sig("set_beta_sd", arg<double>("beta_sd")), &sim_accumulator_set_beta_sd).errors(map_value);
const auto kAccReseed =
    method<AS>(sig("reset_seed", arg<uint64_t>("seed")), &sim_accumulator_reset_seed).errors(map_value);

}  // namespace

KP_EXPORT_CLASS(cls_sim_chunk_generator, class_def<SS>("SimChunkGenerator")
                                             .init<kGenNew>()
                                             .def<kGenNext>()
                                             .get<&nsnp<SS>>("n_snps")
                                             .get<&nidv<SS>>("n_samples")
                                             .get<&generated<SS>>("generated_snps"));

KP_EXPORT_CLASS(cls_sim_engine, class_def<ES>("SimEngine")
                                    .init<kEngNew>()
                                    .def<kEngNext>()
                                    .def<kEngSetSd>()
                                    .def<kEngReseed>()
                                    .get<&of_state<&nsnp<SS>>>("n_snps")
                                    .get<&of_state<&nidv<SS>>>("n_samples")
                                    .get<&of_state<&generated<SS>>>("generated_snps"));

KP_EXPORT_CLASS(cls_sim_trait_accumulator, class_def<AS>("SimTraitAccumulator")
                                               .init<kAccNew>()
                                               .def<kAccAdd>()
                                               .def<kAccSetSd>()
                                               .def<kAccReseed>()
                                               .get<&acc_beta_sd>("beta_sd"));

KP_EXPORT_FUNCTION(fn_sim_trait_accumulate_i8_f32,
                   function(sig("sim_trait_accumulate_i8_f32", arg<Y>("y"), arg<G>("g"), arg<Contig<float, 1>>("beta")),
                            &sim_trait_accumulate_body)
                       .errors(map_value));

}  // namespace kp::py
