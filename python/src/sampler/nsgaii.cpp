/*
 * Exposes the native NSGA-II sampler to Python as the final class NSGAIISampler. The keyword-only
 * constructor turns each argument into a field of NSGAIISamplerConfig and builds the shared
 * sampler from that config. The class then gets the shared sampler methods and is recorded in the
 * sampler registry, so argument resolution can pull the SharedSampler out of any instance.
 */
#include <optional>

#include "convert/scalar.hpp"
#include "sampler/methods.hpp"
#include "sampler/nsgaii.hpp"
#include "sampler/registry.hpp"

namespace volmera::python {
namespace {

void construct(PyNSGAIISampler* self, nb::handle seed, nb::handle population_size, nb::handle mutation_prob,
               nb::handle crossover_prob, nb::handle swapping_prob) {
  // No setting is checked here: unusable ones are reported when sampling.
  NSGAIISamplerConfig config;
  // seed and mutation_prob keep the config's own default when None is passed; the other three
  // settings are always converted.
  if (!seed.is_none()) config.seed = to_u64(seed, "seed");
  config.population_size = to_u64(population_size, "population_size");
  if (!mutation_prob.is_none()) config.mutation_prob = to_f64(mutation_prob, "mutation_prob");
  config.crossover_prob = to_f64(crossover_prob, "crossover_prob");
  config.swapping_prob = to_f64(swapping_prob, "swapping_prob");
  // nanobind gives __init__ raw storage for the instance, so the binding struct is built there
  // with placement new rather than assigned.
  new (self) PyNSGAIISampler{NSGAIISampler::from_config(config)};
}

}  // namespace

nb::object register_nsgaii_sampler() {
  nb::class_<PyNSGAIISampler> cls(
      nb::handle(), "NSGAIISampler", nb::is_final(),
      "NSGAIISampler(*, seed=None, population_size=50, mutation_prob=None, crossover_prob=0.9, "
      "swapping_prob=0.5)\n--\n\n");
  cls.def("__init__", &construct, nb::kw_only(), nb::arg("seed").none() = nb::none(),
          nb::arg("population_size").none() = 50, nb::arg("mutation_prob").none() = nb::none(),
          nb::arg("crossover_prob").none() = 0.9, nb::arg("swapping_prob").none() = 0.5,
          nb::sig("def __init__(self, *, seed=None, population_size=50, mutation_prob=None, crossover_prob=0.9, "
                  "swapping_prob=0.5)"));
  // Its before_trial does nothing, so the storage is not even examined.
  def_sampler_methods<PyNSGAIISampler, SamplerMethods{.native_before_trial = false}>(cls);
  // The lambda captures nothing, so it converts to the plain function pointer that
  // register_sampler_type takes.
  register_sampler_type(cls,
                        [](nb::handle obj) -> SharedSampler { return nb::cast<const PyNSGAIISampler&>(obj).sampler; });
  return cls;
}

}  // namespace volmera::python
