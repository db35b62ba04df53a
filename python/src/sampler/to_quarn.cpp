#include "sampler/to_quarn.hpp"

#include <optional>
#include <type_traits>
#include <utility>

#include "convert/scalar.hpp"
#include "distribution.hpp"
#include "exception.hpp"
#include "sampler/context.hpp"
#include "sampler/python_error.hpp"
#include "storage/to_python.hpp"
#include "trial_state.hpp"
#include "volmera/core/record.hpp"

namespace volmera::python {
namespace {

constexpr const char* kErrorFile = "volmera_python/src/sampler/to_quarn";

// The study's attributes, read under the storage's write lock, which is
// released before anything else happens. A lock that cannot be taken gives a
// StorageError: the lock's text, after "Failed to acquire storage guard: "
// when `prefixed`.
Result<AttrMap> study_attrs(const SharedStorage& storage, StudyId study_id, bool prefixed) {
  auto guard = storage->write();
  if (!guard) {
    const std::string reason = guard.error().to_string();
    return VOLMERA_ERROR(ErrorKind::StorageError,
                         prefixed ? failed_text(Failed::AcquireStorageGuard, reason) : reason);
  }
  VOLMERA_ASSIGN_OR_RETURN(const PersistedStudy* study, (*guard)->get_study(study_id));
  return study->attrs;
}

// A new volmera.Distribution; a categorical one carries the labels stored in
// `attrs` for the parameter, all of them or none.
nb::object distribution_object(const AttrMap& attrs, std::string_view name, const Distribution& distribution) {
  PyDistribution out{distribution, std::nullopt};
  if (const auto* categorical = distribution.as_categorical()) {
    out.category_labels = get_category_labels(attrs, name, categorical->cardinality);
  }
  return distribution_to_py(std::move(out));
}

nb::object context_object(const SamplerContext& context) { return nb::cast(PySamplerContext{context}); }

nb::str str_object(std::string_view text) { return nb::str(text.data(), text.size()); }

// A dict (or subclass) from str to a number; TypeError for anything else.
std::map<std::string, double> to_value_map(nb::handle obj) {
  if (!is_dict(obj)) {
    raise_param_type_error(nullptr, str_cat("'", py_type_name(obj), "' object cannot be converted to 'dict'"));
  }
  std::map<std::string, double> out;
  for (const auto& [key, value] : dict_items(obj)) out.insert_or_assign(to_str(key, nullptr), to_f64(value, nullptr));
  return out;
}

// Steps shared by the method calls: the guard, then the interpreter lock,
// then `call(object)`, which makes the arguments, calls and converts. A
// Python exception becomes a SamplerError and is not left pending. (The
// guard is released after the interpreter lock.)
template <class Fn>
auto call_guarded(Mutex<PyRef>& object, Fn&& call) -> Result<std::invoke_result_t<Fn, nb::handle>> {
  auto guard = object.lock();
  if (!guard) {
    return VOLMERA_ERROR(ErrorKind::SamplerError,
                         failed_text(Failed::AcquireSamplerObjectGuard, guard.error().to_string()));
  }
  // This thread was interrupted (Ctrl-C in an earlier call whose failure
  // could not be reported): the interruption ends this call too.
  if (exception_kept_for_this_thread()) {
    return VOLMERA_ERROR(ErrorKind::SamplerError, "interrupted in an earlier call of the sampler");
  }
  return call_python(ErrorKind::SamplerError, {kErrorFile, __LINE__},
                     [&] { return std::forward<Fn>(call)((*guard)->handle()); });
}

}  // namespace

Status ToQuarnSampler::before_trial(const SamplerContext& context, const SharedStorage& storage) {
  return call_guarded(object_, [&](nb::handle obj) {
    py_call_method(obj, "before_trial", context_object(context), to_python_storage(storage));
  });
}

Result<double> ToQuarnSampler::sample_independent(const SamplerContext& context, const SharedStorage& storage,
                                                  std::string_view name, const Distribution& distribution) {
  VOLMERA_ASSIGN_OR_RETURN(const AttrMap attrs,
                           study_attrs(storage, context.study_id, /*prefixed=*/true));
  return call_guarded(object_, [&](nb::handle obj) {
    nb::object value = py_call_method(obj, "sample_independent", context_object(context), to_python_storage(storage),
                                      str_object(name), distribution_object(attrs, name, distribution));
    return to_f64(value, nullptr);
  });
}

bool ToQuarnSampler::support_joint_sampling() const {
  Result<bool> supported = call_guarded(object_, [](nb::handle obj) {
    nb::object value = py_getattr(obj, "support_joint_sampling");
    return PyBool_Check(value.ptr()) != 0 && value.is(nb::handle(Py_True));
  });
  return supported.value_or(false);
}

Result<std::map<std::string, double>> ToQuarnSampler::sample_joint(const SamplerContext& context,
                                                                   const SharedStorage& storage,
                                                                   const SearchSpace& search_space) {
  VOLMERA_ASSIGN_OR_RETURN(const AttrMap attrs, study_attrs(storage, context.study_id, /*prefixed=*/false));
  return call_guarded(object_, [&](nb::handle obj) {
    nb::dict space;
    for (const auto& [name, distribution] : search_space) {
      space[str_object(name)] = distribution_object(attrs, name, distribution);
    }
    return to_value_map(
        py_call_method(obj, "sample_joint", context_object(context), to_python_storage(storage), space));
  });
}

Status ToQuarnSampler::after_trial(const SamplerContext& context, const SharedStorage& storage,
                                   const TrialStateValues& state) {
  return call_guarded(object_, [&](nb::handle obj) {
    nb::object values = nb::none();
    if (state.is_complete()) {
      nb::list list;
      for (double value : state.values()) list.append(nb::float_(value));
      values = std::move(list);
    }
    py_call_method(obj, "after_trial", context_object(context), to_python_storage(storage),
                   trial_state_to_py(state.state()), values);
  });
}

}  // namespace volmera::python
