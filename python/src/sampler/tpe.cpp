/*
 * Exposes the native TPE sampler to Python as the final class TPESampler, whose keyword-only
 * constructor fills a TpeSamplerConfig. It also makes a default-configured instance, which is the
 * sampler of a study created without one. The class gets the shared sampler methods and is entered
 * in the sampler registry.
 */
#include <nanobind/stl/string.h>

#include "convert/scalar.hpp"
#include "sampler/methods.hpp"
#include "sampler/registry.hpp"
#include "sampler/tpe.hpp"

namespace volmera::python {
namespace {

void construct(PyTpeSampler* self, nb::handle seed, nb::handle n_startup_trials, nb::handle multivariate) {
  TpeSamplerConfig config;
  if (!seed.is_none()) config.seed = to_u64(seed, "seed");
  config.n_startup_trials = to_u64(n_startup_trials, "n_startup_trials");
  // None leaves multivariate unset in the config rather than false.
  if (!multivariate.is_none()) config.multivariate = to_bool(multivariate, "multivariate");
  new (self) PyTpeSampler{TpeSampler::from_config(config)};
}

}  // namespace

nb::object make_default_tpe_sampler() { return nb::cast(PyTpeSampler{TpeSampler::from_config({})}); }

nb::object register_tpe_sampler() {
  nb::class_<PyTpeSampler> cls(nb::handle(), "TPESampler", nb::is_final(),
                               "TPESampler(*, seed=None, n_startup_trials=10, multivariate=None)\n--\n\n");
  cls.def("__init__", &construct, nb::kw_only(), nb::arg("seed").none() = nb::none(),
          nb::arg("n_startup_trials").none() = 10, nb::arg("multivariate").none() = nb::none(),
          nb::sig("def __init__(self, *, seed=None, n_startup_trials=10, multivariate=None)"));
  // No SamplerMethods argument is passed, unlike the other native samplers, so every method takes
  // the helper's defaults.
  def_sampler_methods(cls);
  register_sampler_type(cls, [](nb::handle obj) -> SharedSampler { return nb::cast<const PyTpeSampler&>(obj).sampler; });
  return cls;
}

}  // namespace volmera::python
