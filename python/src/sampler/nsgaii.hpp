// volmera.NSGAIISampler: the Python class over the native NSGA-II sampler.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

#include "volmera/sampler/nsgaii_sampler.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The binding type behind volmera.NSGAIISampler.
struct PyNSGAIISampler {
  std::shared_ptr<NSGAIISampler> sampler;
};

/// Creates the class.
nb::object register_nsgaii_sampler();

}  // namespace volmera::python
