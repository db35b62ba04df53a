#include "registration.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "attrs.hpp"
#include "convert/scalar.hpp"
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
#include "trial.hpp"
#include "warning_sink.hpp"
#include "trial_queue/directory.hpp"
#include "trial_queue/inmemory.hpp"
#include "trial_queue/sqlite3.hpp"
#include "trial_state.hpp"
#include "volmera/core/error.hpp"
#ifdef VOLMERA_TESTING_HOOKS
#include "storage/testing_hooks.hpp"
#include "testing.hpp"
#endif

namespace volmera::python {
namespace {

constexpr const char* kModule = "volmera";
constexpr const char* kImportanceModule = "volmera.importance";

// A built-in function or method descriptor carries no pointer to its own
// definition, so each one gets a trampoline of its own that forwards to the
// implementation stored in its slot.
constexpr std::size_t kMaxFunctions = 32;
constexpr std::size_t kMaxMethods = 256;

using FastWithKeywords = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

std::array<PyObject*, kMaxFunctions>& function_impls() {
  static std::array<PyObject*, kMaxFunctions> impls{};
  return impls;
}

std::array<PyObject*, kMaxMethods>& method_impls() {
  static std::array<PyObject*, kMaxMethods> impls{};
  return impls;
}

template <std::size_t I>
PyObject* forward_function(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return PyObject_Vectorcall(function_impls()[I], args, static_cast<std::size_t>(nargs), kwnames);
}

// Calls the binding's own method object with `self` before the arguments.
template <std::size_t I>
PyObject* forward_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Py_ssize_t n_kw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  const std::size_t total = static_cast<std::size_t>(nargs + n_kw) + 1;
  constexpr std::size_t kSmall = 16;
  PyObject* small[kSmall];
  std::unique_ptr<PyObject*[]> large;
  PyObject** all = small;
  if (total > kSmall) {
    large = std::make_unique<PyObject*[]>(total);
    all = large.get();
  }
  all[0] = self;
  std::copy(args, args + (total - 1), all + 1);
  return PyObject_Vectorcall(method_impls()[I], all, static_cast<std::size_t>(nargs) + 1, kwnames);
}

template <std::size_t... I>
constexpr std::array<FastWithKeywords, sizeof...(I)> function_trampolines(std::index_sequence<I...>) {
  return {&forward_function<I>...};
}

template <std::size_t... I>
constexpr std::array<FastWithKeywords, sizeof...(I)> method_trampolines(std::index_sequence<I...>) {
  return {&forward_method<I>...};
}

/// The next free slot of the function trampolines.
std::size_t next_function_slot() {
  static std::size_t used = 0;
  if (used >= kMaxFunctions) broken_invariant("too many functions for the trampoline table");
  return used++;
}

struct Definition {
  std::string name;
  std::string doc;
  PyMethodDef def{};
};

/// Definitions must outlive the objects made from them, which live as long
/// as the process may call them.
Definition& new_definition(std::string name, std::string doc, FastWithKeywords trampoline) {
  static std::deque<Definition> definitions;
  Definition& definition = definitions.emplace_back();
  definition.name = std::move(name);
  definition.doc = std::move(doc);
  definition.def.ml_name = definition.name.c_str();
  definition.def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trampoline));
  definition.def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  definition.def.ml_doc = definition.doc.c_str();
  return definition;
}

/// The text signature of a method from the binding's own signature: "def
/// name(self, ...)" gives "name($self, ...)", and a function of the class
/// "def name(...)" gives "name($cls, ...)"; empty when it has neither form.
std::string method_text_signature(std::string_view name, nb::handle method, bool& class_method) {
  nb::object signatures = nb::steal(PyObject_GetAttrString(method.ptr(), "__nb_signature__"));
  if (!signatures.is_valid()) {
    PyErr_Clear();
    return {};
  }
  if (!PyTuple_Check(signatures.ptr()) || PyTuple_GET_SIZE(signatures.ptr()) != 1) return {};
  PyObject* overload = PyTuple_GET_ITEM(signatures.ptr(), 0);
  if (!PyTuple_Check(overload) || PyTuple_GET_SIZE(overload) < 1) return {};
  const char* text = PyUnicode_AsUTF8(PyTuple_GET_ITEM(overload, 0));
  if (text == nullptr) throw_python_error();
  const std::string_view sig(text);
  const std::string head = str_cat("def ", name, "(");
  const std::size_t close = sig.rfind(')');
  if (!sig.starts_with(head) || close == std::string_view::npos || close < head.size()) return {};
  std::string_view params = sig.substr(head.size(), close - head.size());
  class_method = !(params == "self" || params.starts_with("self,"));
  if (!class_method) params.remove_prefix(std::string_view("self").size());
  const std::string_view first = class_method ? "$cls" : "$self";
  if (class_method && !params.empty()) return str_cat(name, "(", first, ", ", params, ")");
  return str_cat(name, "(", first, params, ")");
}

/// Replaces each method of `type` (its constructor and its class functions
/// included) by a method or class-method descriptor whose doc is its text
/// signature followed by "\n--\n\n", the form from which Python reports the
/// signature; the descriptor calls the binding's own function. Properties
/// keep no doc: the binding library would give each the signature of its
/// getter ("(self) -> int"), which is no text Python reports for a property.
void give_text_signatures(nb::handle type) {
  static const auto trampolines = method_trampolines(std::make_index_sequence<kMaxMethods>{});
  static const auto class_trampolines = function_trampolines(std::make_index_sequence<kMaxFunctions>{});
  static std::size_t used = 0;
  nb::object items = nb::steal(PyMapping_Items(nb::getattr(type, "__dict__").ptr()));
  if (!items.is_valid()) throw_python_error();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.ptr(), i);
    nb::handle key = PyTuple_GET_ITEM(item, 0);
    nb::handle value = PyTuple_GET_ITEM(item, 1);
    const char* name = PyUnicode_AsUTF8(key.ptr());
    if (name == nullptr) throw_python_error();
    const std::string_view view(name);
    if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
      nb::setattr(value, "__doc__", nb::none());
      continue;
    }
    const bool dunder = view.starts_with("__");
    if (dunder && view != "__init__") continue;
    bool class_method = false;
    const std::string signature = method_text_signature(view, value, class_method);
    if (signature.empty()) continue;
    PyTypeObject* owner = reinterpret_cast<PyTypeObject*>(type.ptr());
    nb::object descriptor;
    if (class_method) {
      // The class is passed first and dropped: the binding's function takes none.
      const std::size_t slot = next_function_slot();
      Definition& definition = new_definition(name, str_cat(signature, "\n--\n\n"), class_trampolines[slot]);
      definition.def.ml_flags |= METH_CLASS;
      function_impls()[slot] = nb::borrow(value).release().ptr();
      descriptor = nb::steal(PyDescr_NewClassMethod(owner, &definition.def));
    } else {
      if (used >= kMaxMethods) broken_invariant("too many methods for the trampoline table");
      const std::size_t slot = used++;
      Definition& definition = new_definition(name, str_cat(signature, "\n--\n\n"), trampolines[slot]);
      method_impls()[slot] = nb::borrow(value).release().ptr();
      descriptor = nb::steal(PyDescr_NewMethod(owner, &definition.def));
    }
    if (!descriptor.is_valid()) throw_python_error();
    nb::setattr(type, key, descriptor);
  }
}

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

}  // namespace

void append_to_all(nb::module_& m, const char* name) {
  if (!nb::hasattr(m, "__all__")) {
    m.attr("__all__") = nb::list();
  }
  nb::list all = nb::borrow<nb::list>(m.attr("__all__"));
  all.append(nb::str(name));
}

void finish_class(nb::handle type, const char* module_name) {
  // A class declared without a module reports "builtins", as a native type
  // whose name has no module part does; its type name is then the bare name.
  nb::setattr(type, "__module__", nb::str(module_name != nullptr ? module_name : "builtins"));
  give_text_signatures(type);
}

void add_class(nb::module_& m, nb::handle type, const char* name, const char* module_name) {
  finish_class(type, module_name);
  append_to_all(m, name);
  nb::setattr(m, name, type);
}

void add_function(nb::module_& m, const char* name, const char* text_signature, nb::object impl) {
  static const auto trampolines = function_trampolines(std::make_index_sequence<kMaxFunctions>{});
  const std::size_t slot = next_function_slot();
  Definition& definition = new_definition(name, str_cat(text_signature, "\n--\n\n"), trampolines[slot]);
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
