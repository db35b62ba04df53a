// The lookup from a Python sampler object to the SharedSampler it holds, used
// by argument resolution; each native sampler class records itself here when
// it is created.
//
//   if (std::optional<SharedSampler> sampler = shared_sampler_of(arg)) ...
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

#include "volmera/core/sampler.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The SharedSampler of an object of a native sampler class; none for any
/// other object. Needs the interpreter lock.
std::optional<SharedSampler> shared_sampler_of(nb::handle obj);

/// Records `type` as a native sampler class whose objects give their sampler
/// through `get`. Each sampler class registers itself when it is created.
void register_sampler_type(nb::handle type, SharedSampler (*get)(nb::handle obj));

}  // namespace volmera::python
