/*
 * Exposes the PED-ANOVA importance evaluator to Python as a class with an evaluate method, and as
 * the get_param_importances function. Both paths check the study and read the parameter names,
 * then call evaluate. If a target callable is given, evaluate first runs it on every complete
 * trial, with the interpreter lock held, to build a table from trial id to value. The evaluation
 * itself then runs with the lock released, and the importances become a dict from parameter name
 * to float. Only get_param_importances can normalize; evaluate_method always passes false.
 */
#include "importance.hpp"

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "call_python.hpp"
#include "convert/scalar.hpp"
#include "exception.hpp"
#include "gil.hpp"
#include "persisted_trial.hpp"
#include "study.hpp"
#include "volmera/core/error.hpp"
#include "volmera/importance/common.hpp"
#include "volmera/importance/ped_anova.hpp"

namespace volmera::python {
namespace {

/// The binding type behind volmera.importance.PedAnovaImportanceEvaluator:
/// one evaluator configuration, fixed at construction.
struct PyPedAnovaImportanceEvaluator {
  PedAnovaImportanceEvaluator evaluator;
};

// Issued by the constructor when region_quantile is not 1.0 and evaluate_on_local is false.
constexpr const char* kRegionQuantileWarning = "If `evaluate_on_local` is False, `region_quantile` has no effect.";

const PyStudy& study_arg(nb::handle obj) {
  if (!nb::isinstance<PyStudy>(obj)) {
    raise_param_type_error("study", str_cat("'", py_type_name(obj), "' object cannot be converted to 'Study'"));
  }
  return nb::cast<const PyStudy&>(obj);
}

// None stays nullopt, which is distinct from an empty list, and that nullopt goes to evaluate_with
// unchanged. Every element must be a str, and an error names the `params` argument.
std::optional<std::vector<std::string>> param_names(nb::handle params) {
  if (params.is_none()) return std::nullopt;
  nb::object items = sequence_to_list(params, "params");
  const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) names.push_back(to_str(PyList_GET_ITEM(items.ptr(), i), "params"));
  return names;
}

// Evaluates with the interpreter lock released: the target is a table by
// then, so nothing of the evaluation touches Python.
nb::dict evaluate(const PedAnovaImportanceEvaluator& evaluator, const PyStudy& study,
                  const std::optional<std::vector<std::string>>& names, nb::handle target, bool normalize) {
  // The table is built before the lock is released, because building it calls Python.
  const std::optional<TargetTable> table = convert_py_target(study.study, target);
  ImportanceTarget native;
  // With no target, `native` keeps its default value.
  if (table) {
    // A trial that completed after the table was made has no value: NaN
    // leaves it out of the evaluation.
    native = [&table](const PersistedTrial& trial) {
      // The lambda reads the table by reference; the table lives in this frame until evaluate_with
      // returns.
      const auto it = table->find(trial.trial_id);
      return it == table->end() ? std::numeric_limits<double>::quiet_NaN() : it->second;
    };
  }
  std::optional<Result<Importances>> result;
  {
    GilRelease release;
    result = evaluator.evaluate_with(study.study, names, native);
    // Normalization runs only on a successful result, and still inside the released section.
    if (normalize && *result) **result = normalize_importances(std::move(**result));
  }
  if (!*result) raise_error(std::move(*result).error());
  nb::dict out;
  // Keys follow the order of the result; a name that occurs twice keeps its last importance.
  for (const auto& [name, importance] : **result) {
    out[nb::str(name.data(), name.size())] = nb::float_(importance);
  }
  return out;
}

void construct(PyPedAnovaImportanceEvaluator* self, nb::handle target_quantile, nb::handle region_quantile,
               nb::handle evaluate_on_local) {
  // Arguments are converted in signature order. create validates the values, and a rejected
  // combination is raised through raise_error before any warning is issued.
  const double target = to_f64(target_quantile, "target_quantile");
  const double region = to_f64(region_quantile, "region_quantile");
  const bool local = to_bool(evaluate_on_local, "evaluate_on_local");
  Result<PedAnovaImportanceEvaluator> made = PedAnovaImportanceEvaluator::create(target, region, local);
  if (!made) raise_error(std::move(made).error());
  if (region != 1.0 && !local) {
    // If warnings are turned into errors, the raised warning propagates and *self is never
    // constructed.
    if (PyErr_WarnEx(PyExc_UserWarning, kRegionQuantileWarning, 1) < 0) throw_python_error();
  }
  // nanobind hands __init__ uninitialised storage, so the object is built in place with placement
  // new.
  new (self) PyPedAnovaImportanceEvaluator{*made};
}

nb::dict evaluate_method(const PyPedAnovaImportanceEvaluator& self, nb::handle study, nb::handle params,
                         nb::handle target) {
  const PyStudy& py_study = study_arg(study);
  return evaluate(self.evaluator, py_study, param_names(params), target, /*normalize=*/false);
}

nb::dict get_param_importances(nb::handle study, nb::handle evaluator, nb::handle params, nb::handle target,
                               nb::handle normalize) {
  const PyStudy& py_study = study_arg(study);
  // The evaluator's type is checked before params and normalize are converted, so a wrong
  // evaluator is reported first.
  if (!evaluator.is_none() && !nb::isinstance<PyPedAnovaImportanceEvaluator>(evaluator)) {
    raise_param_type_error("evaluator", str_cat("'", py_type_name(evaluator),
                                                "' object cannot be converted to 'PedAnovaImportanceEvaluator'"));
  }
  // Converted in the order of the signature.
  const std::optional<std::vector<std::string>> names = param_names(params);
  const bool normalized = to_bool(normalize, "normalize");
  if (evaluator.is_none()) {
    // A function-local static is allowed here because its initialiser runs no Python code, so its
    // guard can never be held while Python runs.
    static const PedAnovaImportanceEvaluator kDefault = *PedAnovaImportanceEvaluator::create(0.1, 1.0, true);
    return evaluate(kDefault, py_study, names, target, normalized);
  }
  return evaluate(nb::cast<const PyPedAnovaImportanceEvaluator&>(evaluator).evaluator, py_study, names, target,
                  normalized);
}

}  // namespace

std::optional<TargetTable> convert_py_target(const Study& study, nb::handle target) {
  if (target.is_none()) return std::nullopt;
  // Only complete trials are passed to the target; trials in any other state get no entry and read
  // as NaN later.
  const nb::list trials = study_trials(study, std::vector<TrialState>{TrialState::Complete});
  TargetTable table;
  table.reserve(trials.size());
  for (nb::handle trial : trials) {
    const TrialId trial_id = nb::cast<const PyPersistedTrial&>(trial).read_trial_id();
    nb::object value = py_call(target, trial);
    // Each returned value must convert to a float; insert_or_assign keeps the last value if a
    // trial id repeats.
    table.insert_or_assign(trial_id, to_f64(value, nullptr));
  }
  return table;
}

nb::object register_ped_anova_importance_evaluator() {
  // Created with no enclosing scope and returned to the caller for placement. is_final forbids
  // subclasses, and the "--" line in the docstring gives Python its text signature.
  nb::class_<PyPedAnovaImportanceEvaluator> cls(
      nb::handle(), "PedAnovaImportanceEvaluator", nb::is_final(),
      "PedAnovaImportanceEvaluator(*, target_quantile=0.1, region_quantile=1.0, evaluate_on_local=True)\n--\n\n");
  cls.def("__init__", &construct, nb::kw_only(), nb::arg("target_quantile").none() = 0.1,
          nb::arg("region_quantile").none() = 1.0, nb::arg("evaluate_on_local").none() = true,
          nb::sig("def __init__(self, *, target_quantile=0.1, region_quantile=1.0, evaluate_on_local=True)"))
      .def("evaluate", &evaluate_method, nb::arg("study").none(), nb::arg("params").none() = nb::none(),
           nb::kw_only(), nb::arg("target").none() = nb::none(),
           nb::sig("def evaluate(self, study, params=None, *, target=None)"));
  return cls;
}

nb::object make_get_param_importances_function() {
  return nb::cpp_function(
      &get_param_importances, nb::name("get_param_importances"), nb::arg("study").none(), nb::kw_only(),
      nb::arg("evaluator").none() = nb::none(), nb::arg("params").none() = nb::none(),
      nb::arg("target").none() = nb::none(), nb::arg("normalize").none() = true,
      nb::sig("def get_param_importances(study, *, evaluator=None, params=None, target=None, normalize=True)"));
}

}  // namespace volmera::python
