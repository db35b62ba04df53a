/*
 * Builds volmera.SamplerContext objects from keyword arguments and hands their contexts back to
 * the native sampler methods. The constructor converts each id with to_u32 and the directions with
 * directions_from_py, then fills the object once; the class exposes only read-only properties.
 * sampler_context_from_py is the one way back to a native SamplerContext, and it returns a copy,
 * so a sampler never sees a shared instance.
 */
#include "sampler/context.hpp"

#include "convert/scalar.hpp"
#include "persisted_study.hpp"
#include "volmera/core/error.hpp"

namespace volmera::python {
namespace {

// Each argument is declared with .none(), so None reaches these converters and their errors can
// name the parameter.
void construct(PySamplerContext* self, nb::handle study_id, nb::handle trial_number, nb::handle trial_id,
               nb::handle directions) {
  SamplerContext context;
  context.study_id = to_u32(study_id, "study_id");
  context.trial_number = to_u32(trial_number, "trial_number");
  context.trial_id = to_u32(trial_id, "trial_id");
  context.directions = directions_from_py(directions, "directions");
  // nanobind hands __init__ uninitialised storage, so the object must be built in place.
  new (self) PySamplerContext{std::move(context)};
}

// A fresh list on every read; changing it leaves the stored directions untouched.
nb::list directions_to_py(const PySamplerContext& self) {
  nb::list out;
  for (Direction direction : self.context.directions) out.append(direction_to_py(direction));
  return out;
}

}  // namespace

SamplerContext sampler_context_from_py(nb::handle obj, const char* param) {
  // Checked before the cast so a wrong type becomes a TypeError naming `param` rather than
  // nanobind's own cast error.
  if (!nb::isinstance<PySamplerContext>(obj)) {
    raise_param_type_error(param, str_cat("'", py_type_name(obj), "' object cannot be converted to 'SamplerContext'"));
  }
  return nb::cast<const PySamplerContext&>(obj).context;
}

nb::object register_sampler_context() {
  nb::class_<PySamplerContext> cls(nb::handle(), "SamplerContext", nb::is_final(),
                                   "SamplerContext(*, study_id, trial_number, trial_id, directions)\n--\n\n");
  cls.def("__init__", &construct, nb::kw_only(), nb::arg("study_id").none(), nb::arg("trial_number").none(),
          nb::arg("trial_id").none(), nb::arg("directions").none(),
          nb::sig("def __init__(self, *, study_id, trial_number, trial_id, directions)"))
      .def_prop_ro("study_id", [](const PySamplerContext& self) { return self.context.study_id; })
      .def_prop_ro("trial_number", [](const PySamplerContext& self) { return self.context.trial_number; })
      .def_prop_ro("trial_id", [](const PySamplerContext& self) { return self.context.trial_id; })
      .def_prop_ro("directions", &directions_to_py);
  return cls;
}

}  // namespace volmera::python
