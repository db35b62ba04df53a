// The Python classes over the native samplers (volmera.TPESampler,
// volmera.RandomSampler), and the lookup from a Python sampler object to the
// SharedSampler it holds, used by argument resolution.
//
//   if (std::optional<SharedSampler> sampler = shared_sampler_of(arg)) ...
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>

#include "volmera/core/random_sampler.hpp"
#include "volmera/core/sampler.hpp"
#include "volmera/sampler/tpe_sampler.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The binding type behind volmera.TPESampler. The handle never changes; a
/// study made with the object shares the sampler, its generator and caches.
struct PyTpeSampler {
  std::shared_ptr<TpeSampler> sampler;
};

/// The binding type behind volmera.RandomSampler.
struct PyRandomSampler {
  std::shared_ptr<RandomSampler> sampler;
};

/// The SharedSampler of an object of a native sampler class; none for any
/// other object. Needs the interpreter lock.
std::optional<SharedSampler> shared_sampler_of(nb::handle obj);

/// Records `type` as a native sampler class whose objects give their sampler
/// through `get`. Each sampler class registers itself when it is created.
void register_sampler_type(nb::handle type, SharedSampler (*get)(nb::handle obj));

/// A new volmera.TPESampler object with the default configuration (no seed,
/// 10 start-up trials, multivariate unset): the sampler of a study made
/// without one.
nb::object make_default_tpe_sampler();

/// Create the classes.
nb::object register_tpe_sampler();
nb::object register_random_sampler();

}  // namespace volmera::python
