#include "registration.hpp"

#include <utility>

#include "attrs.hpp"
#include "distribution.hpp"
#include "exception.hpp"
#include "importance.hpp"
#include "persisted_study.hpp"
#include "persisted_trial.hpp"
#include "sampler/cmaes.hpp"
#include "sampler/context.hpp"
#include "sampler/nsgaii.hpp"
#include "sampler/random.hpp"
#include "sampler/tpe.hpp"
#include "storage/cached.hpp"
#include "storage/in_memory.hpp"
#include "storage/journal.hpp"
#include "storage/sqlite3.hpp"
#include "storage/to_python.hpp"
#include "storage/to_quarn.hpp"
#include "study.hpp"
#include "text_signature.hpp"
#include "trial.hpp"
#include "trial_queue/directory.hpp"
#include "trial_queue/inmemory.hpp"
#include "trial_queue/sqlite3.hpp"
#include "trial_state.hpp"
#include "warning_sink.hpp"
#include "volmera/core/error.hpp"
#ifdef VOLMERA_TESTING_HOOKS
#include "storage/testing_hooks.hpp"
#include "testing.hpp"
#endif

namespace volmera::python {
namespace {

constexpr const char* kModule = "volmera";
constexpr const char* kImportanceModule = "volmera.importance";

// The module's attributes in registration order (their order in __all__ is
// part of the interface). A class row names its maker and the module it
// reports (null: none, so that its type name is the bare class name); a
// function row its maker and text signature.
struct Row {
  const char* name;
  nb::object (*make)();
  const char* module_name;     // classes
  const char* text_signature;  // functions; null for a class
};

const Row kRegistrationTable[] = {
    {"AttrsDictView", &register_attrs_dict_view, nullptr, nullptr},
    {"Trial", &register_trial, kModule, nullptr},
    {"PersistedTrial", &register_persisted_trial, kModule, nullptr},
    {"TrialState", &register_trial_state, kModule, nullptr},
    {"create_trial", &make_create_trial_function, nullptr,
     "create_trial(*, state=..., value=None, values=None, params=None, distributions=None, user_attrs=None, "
     "system_attrs=None, intermediate_values=None)"},
    {"create_study", &make_create_study_function, nullptr,
     "create_study(*, study_name=None, storage=None, sampler=None, direction=None, directions=None, "
     "load_if_exists=False, trial_queue=None)"},
    {"load_study", &make_load_study_function, nullptr,
     "load_study(study_name, storage, *, sampler=None, trial_queue=None)"},
    {"copy_study", &make_copy_study_function, nullptr,
     "copy_study(*, from_study_name, from_storage, to_storage, to_study_name=None)"},
    {"Study", &register_study, kModule, nullptr},
    {"StudyDirection", &register_study_direction, kModule, nullptr},
    {"PersistedStudy", &register_persisted_study, kModule, nullptr},
    {"Distribution", &register_distribution, kModule, nullptr},
    {"InMemoryStorage", &register_in_memory_storage, kModule, nullptr},
    {"CachedStorage", &register_cached_storage, kModule, nullptr},
    {"JournalFileStorage", &register_journal_file_storage, kModule, nullptr},
    {"SQLite3Storage", &register_sqlite3_storage, kModule, nullptr},
    {"ToQuarnStorage", &register_to_quarn_storage, kModule, nullptr},
    {"TPESampler", &register_tpe_sampler, kModule, nullptr},
    {"NSGAIISampler", &register_nsgaii_sampler, kModule, nullptr},
    {"SamplerContext", &register_sampler_context, kModule, nullptr},
    {"CmaEsSampler", &register_cmaes_sampler, kModule, nullptr},
    {"RandomSampler", &register_random_sampler, kModule, nullptr},
    {"get_param_importances", &make_get_param_importances_function, nullptr,
     "get_param_importances(study, *, evaluator=None, params=None, target=None, normalize=True)"},
    {"PedAnovaImportanceEvaluator", &register_ped_anova_importance_evaluator, kImportanceModule, nullptr},
    {"DirectoryTrialQueue", &register_directory_trial_queue, kModule, nullptr},
    {"InMemoryTrialQueue", &register_in_memory_trial_queue, kModule, nullptr},
    {"SQLite3TrialQueue", &register_sqlite3_trial_queue, kModule, nullptr},
};

/// Appends `name` to the module's `__all__`, creating the list on first use.
void append_to_all(nb::module_& m, const char* name) {
  if (!nb::hasattr(m, "__all__")) {
    m.attr("__all__") = nb::list();
  }
  nb::list all = nb::borrow<nb::list>(m.attr("__all__"));
  all.append(nb::str(name));
}

/// finish_class, then appends the name to __all__ and sets the module
/// attribute.
void add_class(nb::module_& m, nb::handle type, const char* name, const char* module_name) {
  finish_class(type, module_name);
  append_to_all(m, name);
  nb::setattr(m, name, type);
}

/// new_module_function, then appends the name to __all__ and sets the module
/// attribute.
void add_function(nb::module_& m, const char* name, const char* text_signature, nb::object impl) {
  nb::object function = new_module_function(m, name, text_signature, std::move(impl));
  append_to_all(m, name);
  nb::setattr(m, name, function);
}

}  // namespace

void register_all(nb::module_& m) {
  // Process-lifetime objects (type objects, members, cached classes) are kept
  // on purpose until exit; they are not leaks to report.
  nb::set_leak_warnings(false);
  install_warning_sink();
  register_exception_translators();
  if (!nb::hasattr(m, "__all__")) {
    m.attr("__all__") = nb::list();
  }

  for (const Row& row : kRegistrationTable) {
    nb::object made = row.make();
    if (row.text_signature != nullptr) {
      add_function(m, row.name, row.text_signature, std::move(made));
    } else {
      add_class(m, made, row.name, row.module_name);
    }
  }
  // No module attribute: its type is only made here, once (see to_python.hpp).
  register_to_python_storage();

#ifdef VOLMERA_TESTING_HOOKS
  // Fault-injection hooks for the test suite; not in installed builds.
  register_testing_module(m);
  nb::module_ testing = nb::borrow<nb::module_>(m.attr("_testing"));
  register_storage_testing_hooks(testing);
#endif
}

}  // namespace volmera::python
