// volmera.TPESampler: the Python class over the native TPE sampler, and the
// sampler a study gets when none is given.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>

#include "volmera/sampler/tpe_sampler.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The binding type behind volmera.TPESampler. The handle never changes; a
/// study made with the object shares the sampler, its generator and caches.
struct PyTpeSampler {
  std::shared_ptr<TpeSampler> sampler;
};

/// A new volmera.TPESampler object with the default configuration (no seed,
/// 10 start-up trials, multivariate unset): the sampler of a study made
/// without one.
nb::object make_default_tpe_sampler();

/// Creates the class.
nb::object register_tpe_sampler();

}  // namespace volmera::python
