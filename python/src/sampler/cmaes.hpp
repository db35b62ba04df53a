// volmera.CmaEsSampler: the CMA-ES sampler over an optimizer of the Python
// package `cmaes` (with arrays of numpy), both imported when the sampler
// builds its optimizer, once per sampler.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

#include "volmera/sampler/cmaes_sampler.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The binding type behind volmera.CmaEsSampler. The handle never changes.
struct PyCmaEsSampler {
  std::shared_ptr<CmaEsSampler> sampler;
};

/// Creates the class.
nb::object register_cmaes_sampler();

}  // namespace volmera::python
