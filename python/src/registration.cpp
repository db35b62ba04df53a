#include "registration.hpp"

#include <array>
#include <deque>
#include <string>
#include <utility>

#include "attrs.hpp"
#include "convert.hpp"
#include "create_trial.hpp"
#include "distribution.hpp"
#include "exception.hpp"
#include "factories.hpp"
#include "importance.hpp"
#include "persisted_study.hpp"
#include "persisted_trial.hpp"
#include "sampler/cmaes.hpp"
#include "sampler/context.hpp"
#include "sampler/native.hpp"
#include "storage/cached.hpp"
#include "storage/in_memory.hpp"
#include "storage/journal.hpp"
#include "storage/sqlite3.hpp"
#include "storage/to_quarn.hpp"
#ifdef VOLMERA_TESTING_HOOKS
#include "storage/testing_hooks.hpp"
#endif
#include "study.hpp"
#ifdef VOLMERA_TESTING_HOOKS
#include "testing.hpp"
#endif
#include "trial.hpp"
#include "trial_queue/binding.hpp"
#include "trial_queue/directory.hpp"
#include "trial_queue/sqlite3.hpp"
#include "trial_state.hpp"
#include "volmera/core/error.hpp"

namespace volmera::python {
namespace {

constexpr const char* kModule = "volmera";

// A built-in function carries no pointer to its own definition, so each
// module function gets a trampoline of its own that forwards to the
// implementation stored in its slot.
constexpr std::size_t kMaxFunctions = 8;

using FastWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

std::array<PyObject*, kMaxFunctions>& function_impls() {
  static std::array<PyObject*, kMaxFunctions> impls{};
  return impls;
}

template <std::size_t I>
PyObject* forward(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return PyObject_Vectorcall(function_impls()[I], args, static_cast<std::size_t>(nargs), kwnames);
}

template <std::size_t... I>
constexpr std::array<FastWithKeywords, kMaxFunctions> make_trampolines(std::index_sequence<I...>) {
  return {&forward<I>...};
}

struct FunctionDefinition {
  std::string name;
  std::string doc;
  PyMethodDef def{};
};

}  // namespace

void append_to_all(nb::module_& m, const char* name) {
  if (!nb::hasattr(m, "__all__")) {
    m.attr("__all__") = nb::list();
  }
  nb::list all = nb::borrow<nb::list>(m.attr("__all__"));
  all.append(nb::str(name));
}

void add_class(nb::module_& m, nb::handle type, const char* name, const char* module_name) {
  if (module_name != nullptr) nb::setattr(type, "__module__", nb::str(module_name));
  append_to_all(m, name);
  nb::setattr(m, name, type);
}

void add_function(nb::module_& m, const char* name, const char* text_signature, nb::object impl) {
  static const auto trampolines = make_trampolines(std::make_index_sequence<kMaxFunctions>{});
  // Definitions must outlive the function objects, which live as long as the
  // process may call them.
  static std::deque<FunctionDefinition> definitions;
  const std::size_t slot = definitions.size();
  if (slot >= kMaxFunctions) broken_invariant("too many module functions for the trampoline table");

  FunctionDefinition& definition = definitions.emplace_back();
  definition.name = name;
  definition.doc = str_cat(text_signature, "\n--\n\n");
  definition.def.ml_name = definition.name.c_str();
  definition.def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trampolines[slot]));
  definition.def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  definition.def.ml_doc = definition.doc.c_str();
  function_impls()[slot] = impl.release().ptr();

  nb::object module_name = m.attr("__name__");
  nb::object function = nb::steal(PyCFunction_NewEx(&definition.def, m.ptr(), module_name.ptr()));
  if (!function.is_valid()) throw_python_error();
  append_to_all(m, name);
  nb::setattr(m, name, function);
}

void register_all(nb::module_& m) {
  // Process-lifetime objects (type objects, members, cached classes) are kept
  // on purpose until exit; they are not leaks to report.
  nb::set_leak_warnings(false);
  register_exception_translators();
  if (!nb::hasattr(m, "__all__")) {
    m.attr("__all__") = nb::list();
  }

  // The registration order is part of the module's interface (__all__ lists
  // the names in this order); entries still to come are noted where they go.
  add_class(m, register_attrs_dict_view(), "AttrsDictView", nullptr);
  add_class(m, register_trial(), "Trial", kModule);
  add_class(m, register_persisted_trial(), "PersistedTrial", kModule);
  add_class(m, register_trial_state(), "TrialState", kModule);
  add_function(m, "create_trial",
               "create_trial(*, state=..., value=None, values=None, params=None, distributions=None, "
               "user_attrs=None, system_attrs=None, intermediate_values=None)",
               make_create_trial_function());
  add_function(m, "create_study",
               "create_study(*, study_name=None, storage=None, sampler=None, direction=None, directions=None, "
               "load_if_exists=False, trial_queue=None)",
               make_create_study_function());
  add_function(m, "load_study", "load_study(study_name, storage, *, sampler=None, trial_queue=None)",
               make_load_study_function());
  add_function(m, "copy_study", "copy_study(*, from_study_name, from_storage, to_storage, to_study_name=None)",
               make_copy_study_function());
  add_class(m, register_study(), "Study", kModule);
  add_class(m, register_study_direction(), "StudyDirection", kModule);
  add_class(m, register_persisted_study(), "PersistedStudy", kModule);
  add_class(m, register_distribution(), "Distribution", kModule);
  add_class(m, register_in_memory_storage(), "InMemoryStorage", kModule);
  add_class(m, register_cached_storage(), "CachedStorage", kModule);
  add_class(m, register_journal_file_storage(), "JournalFileStorage", kModule);
  add_class(m, register_sqlite3_storage(), "SQLite3Storage", kModule);
  add_class(m, register_to_quarn_storage(), "ToQuarnStorage", kModule);
  add_class(m, register_tpe_sampler(), "TPESampler", kModule);
  add_class(m, register_nsgaii_sampler(), "NSGAIISampler", kModule);
  add_class(m, register_sampler_context(), "SamplerContext", kModule);
  add_class(m, register_cmaes_sampler(), "CmaEsSampler", kModule);
  add_class(m, register_random_sampler(), "RandomSampler", kModule);
  add_function(m, "get_param_importances",
               "get_param_importances(study, *, evaluator=None, params=None, target=None, normalize=True)",
               make_get_param_importances_function());
  add_class(m, register_ped_anova_importance_evaluator(), "PedAnovaImportanceEvaluator", "volmera.importance");
  add_class(m, register_directory_trial_queue(), "DirectoryTrialQueue", kModule);
  add_class(m, register_in_memory_trial_queue(), "InMemoryTrialQueue", kModule);
  add_class(m, register_sqlite3_trial_queue(), "SQLite3TrialQueue", kModule);

#ifdef VOLMERA_TESTING_HOOKS
  // Fault-injection hooks for the test suite; not in installed builds.
  register_testing_module(m);
  nb::module_ testing = nb::borrow<nb::module_>(m.attr("_testing"));
  register_storage_testing_hooks(testing);
#endif
}

}  // namespace volmera::python
