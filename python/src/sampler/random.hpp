// volmera.RandomSampler: the Python class over the native random sampler.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>

#include "volmera/core/random_sampler.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The binding type behind volmera.RandomSampler.
struct PyRandomSampler {
  std::shared_ptr<RandomSampler> sampler;
};

/// Creates the class.
nb::object register_random_sampler();

}  // namespace volmera::python
