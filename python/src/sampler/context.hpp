// volmera.SamplerContext: the per-call context (study id, trial number, trial
// id, directions) that Python code hands to the methods of the native sampler
// classes.
//
//   SamplerContext context = sampler_context_from_py(ctx, "ctx");
#pragma once

#include <nanobind/nanobind.h>

#include "volmera/core/sampler.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The binding type behind volmera.SamplerContext. Immutable once made.
struct PySamplerContext {
  SamplerContext context;
};

/// A copy of the context of a volmera.SamplerContext; TypeError naming
/// `param` for any other object.
SamplerContext sampler_context_from_py(nb::handle obj, const char* param);

/// Creates the class.
nb::object register_sampler_context();

}  // namespace volmera::python
