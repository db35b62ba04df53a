// The storage methods that every Python storage class offers, and the lookup
// from a Python storage object to the SharedStorage it wraps.
//
// For the study factories and argument resolution: `shared_storage_of(obj)`
// gives a clone of the SharedStorage behind any storage class made with
// `make_storage_class` (volmera.InMemoryStorage, volmera.SQLite3Storage, and
// the other storage classes as they are added), none for any other object. It
// needs the interpreter lock and takes no storage lock.
//
//   if (std::optional<SharedStorage> storage = shared_storage_of(arg)) return *std::move(storage);
//
// A new storage class is a struct with one field `SharedStorage storage`,
// built with make_storage_class<T>(name, doc); it then has the 24 methods and
// shared_storage_of knows it.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string_view>
#include <vector>

#include "volmera/core/attr.hpp"
#include "volmera/core/record.hpp"
#include "volmera/core/storage.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The storage operations behind the Python storage methods. Each one
/// converts its Python arguments, gives up the interpreter lock, takes the
/// storage lock (write, except get_cached_trial and may_omit_trials: read),
/// calls the storage, releases the storage lock, takes the interpreter lock
/// back and converts the result. No thread of this layer holds the
/// interpreter lock while it waits for or holds a storage lock, except
/// create_new_trial's read of a storage-backed template, which gives the
/// interpreter lock up too whenever that lock is busy.
///
/// A poisoned storage lock raises RuntimeError "Failed to acquire the storage
/// guard: PoisonError { .. }" and calls nothing; engine errors are raised
/// through the one error mapping.
struct StorageBinding {
  static nb::object create_new_study(const SharedStorage& storage, nb::handle study_name, nb::handle directions);
  static void delete_study(const SharedStorage& storage, nb::handle study_id);
  static nb::object create_new_trial(const SharedStorage& storage, nb::handle study_id, nb::handle template_trial);
  static void set_trial_param(const SharedStorage& storage, nb::handle trial_id, nb::handle name,
                              nb::handle distribution, nb::handle value);
  static void set_category_labels(const SharedStorage& storage, nb::handle study_id, nb::handle param_name,
                                  nb::handle choices);
  static nb::object get_category_labels(const SharedStorage& storage, nb::handle study_id, nb::handle param_name,
                                        nb::handle cardinality);
  static void set_trial_state_values(const SharedStorage& storage, nb::handle trial_id, nb::handle state,
                                     nb::handle values);
  static nb::list get_studies(const SharedStorage& storage);
  static nb::object get_study(const SharedStorage& storage, nb::handle study_id);
  static nb::list get_trials(const SharedStorage& storage, nb::handle study_id, nb::handle states);
  static nb::object get_n_trials(const SharedStorage& storage, nb::handle study_id, nb::handle states);
  static nb::object get_trial(const SharedStorage& storage, nb::handle trial_id);
  static nb::object get_cached_trial(const SharedStorage& storage, nb::handle trial_id);
  static nb::object get_trial_number_from_id(const SharedStorage& storage, nb::handle trial_id);
  static nb::object get_study_user_attr(const SharedStorage& storage, nb::handle study_id, nb::handle key);
  static nb::object get_study_system_attr(const SharedStorage& storage, nb::handle study_id, nb::handle key);
  static nb::object get_trial_id_from_study_id_trial_number(const SharedStorage& storage, nb::handle study_id,
                                                            nb::handle trial_number);
  static void set_study_system_attrs(const SharedStorage& storage, nb::handle study_id, nb::handle attrs);
  static void set_study_user_attrs(const SharedStorage& storage, nb::handle study_id, nb::handle attrs);
  static void set_trial_system_attrs(const SharedStorage& storage, nb::handle trial_id, nb::handle attrs);
  static void set_trial_user_attrs(const SharedStorage& storage, nb::handle trial_id, nb::handle attrs);
  static void set_trial_intermediate_value(const SharedStorage& storage, nb::handle trial_id, nb::handle step,
                                           nb::handle intermediate_value);
  static void discard_trials(const SharedStorage& storage, nb::handle trial_ids);
  static bool may_omit_trials(const SharedStorage& storage);

  /// Stores `labels` for the parameter unless the study has them already.
  /// Labels stored before pass when they are the same list (same kinds and
  /// values, in order); anything else raises ValueError "Cannot overwrite
  /// category labels for parameter '<name>'". Called with the interpreter
  /// lock held; gives it up while it holds the storage lock.
  static void set_category_labels_internal(const SharedStorage& storage, StudyId study_id, std::string_view param_name,
                                           const std::vector<CategoryLabel>& labels);
};

/// The SharedStorage of an object of a class made by make_storage_class;
/// none for any other object.
std::optional<SharedStorage> shared_storage_of(nb::handle obj);

/// Records `type` (a final class) as a storage class whose objects give their
/// storage through `get`. Called by make_storage_class.
void register_storage_type(nb::handle type, SharedStorage (*get)(nb::handle obj));

/// Adds the 24 storage methods to `cls`, each forwarding to StorageBinding
/// with `self.storage`. Parameter names and text signatures are part of the
/// Python interface.
template <class T>
void def_storage_methods(nb::class_<T>& cls) {
  using B = StorageBinding;
  const auto none = nb::none();
  cls.def(
         "create_new_study",
         [](const T& self, nb::handle study_name, nb::handle directions) {
           return B::create_new_study(self.storage, study_name, directions);
         },
         nb::arg("study_name").none(), nb::arg("directions").none(),
         nb::sig("def create_new_study(self, study_name, directions)"))
      .def(
          "delete_study", [](const T& self, nb::handle study_id) { B::delete_study(self.storage, study_id); },
          nb::arg("study_id").none(), nb::sig("def delete_study(self, study_id)"))
      .def(
          "create_new_trial",
          [](const T& self, nb::handle study_id, nb::handle template_trial) {
            return B::create_new_trial(self.storage, study_id, template_trial);
          },
          nb::arg("study_id").none(), nb::arg("template_trial").none() = none,
          nb::sig("def create_new_trial(self, study_id, template_trial=None)"))
      .def(
          "set_trial_param",
          [](const T& self, nb::handle trial_id, nb::handle name, nb::handle distribution, nb::handle value) {
            B::set_trial_param(self.storage, trial_id, name, distribution, value);
          },
          nb::arg("trial_id").none(), nb::arg("name").none(), nb::arg("distribution").none(),
          nb::arg("value").none(), nb::sig("def set_trial_param(self, trial_id, name, distribution, value)"))
      .def(
          "set_category_labels",
          [](const T& self, nb::handle study_id, nb::handle param_name, nb::handle choices) {
            B::set_category_labels(self.storage, study_id, param_name, choices);
          },
          nb::arg("study_id").none(), nb::arg("param_name").none(), nb::arg("choices").none(),
          nb::sig("def set_category_labels(self, study_id, param_name, choices)"))
      .def(
          "get_category_labels",
          [](const T& self, nb::handle study_id, nb::handle param_name, nb::handle cardinality) {
            return B::get_category_labels(self.storage, study_id, param_name, cardinality);
          },
          nb::arg("study_id").none(), nb::arg("param_name").none(), nb::arg("cardinality").none(),
          nb::sig("def get_category_labels(self, study_id, param_name, cardinality)"))
      .def(
          "set_trial_state_values",
          [](const T& self, nb::handle trial_id, nb::handle state, nb::handle values) {
            B::set_trial_state_values(self.storage, trial_id, state, values);
          },
          nb::arg("trial_id").none(), nb::arg("state").none(), nb::arg("values").none() = none,
          nb::sig("def set_trial_state_values(self, trial_id, state, values=None)"))
      .def(
          "get_studies", [](const T& self) { return B::get_studies(self.storage); },
          nb::sig("def get_studies(self)"))
      .def(
          "get_study", [](const T& self, nb::handle study_id) { return B::get_study(self.storage, study_id); },
          nb::arg("study_id").none(), nb::sig("def get_study(self, study_id)"))
      .def(
          "get_trials",
          [](const T& self, nb::handle study_id, nb::handle states) {
            return B::get_trials(self.storage, study_id, states);
          },
          nb::arg("study_id").none(), nb::kw_only(), nb::arg("states").none() = none,
          nb::sig("def get_trials(self, study_id, *, states=None)"))
      .def(
          "get_n_trials",
          [](const T& self, nb::handle study_id, nb::handle states) {
            return B::get_n_trials(self.storage, study_id, states);
          },
          nb::arg("study_id").none(), nb::kw_only(), nb::arg("states").none() = none,
          nb::sig("def get_n_trials(self, study_id, *, states=None)"))
      .def(
          "get_trial", [](const T& self, nb::handle trial_id) { return B::get_trial(self.storage, trial_id); },
          nb::arg("trial_id").none(), nb::sig("def get_trial(self, trial_id)"))
      .def(
          "get_cached_trial",
          [](const T& self, nb::handle trial_id) { return B::get_cached_trial(self.storage, trial_id); },
          nb::arg("trial_id").none(), nb::sig("def get_cached_trial(self, trial_id)"))
      .def(
          "get_trial_number_from_id",
          [](const T& self, nb::handle trial_id) { return B::get_trial_number_from_id(self.storage, trial_id); },
          nb::arg("trial_id").none(), nb::sig("def get_trial_number_from_id(self, trial_id)"))
      .def(
          "get_study_user_attr",
          [](const T& self, nb::handle study_id, nb::handle key) {
            return B::get_study_user_attr(self.storage, study_id, key);
          },
          nb::arg("study_id").none(), nb::arg("key").none(), nb::sig("def get_study_user_attr(self, study_id, key)"))
      .def(
          "get_study_system_attr",
          [](const T& self, nb::handle study_id, nb::handle key) {
            return B::get_study_system_attr(self.storage, study_id, key);
          },
          nb::arg("study_id").none(), nb::arg("key").none(),
          nb::sig("def get_study_system_attr(self, study_id, key)"))
      .def(
          "get_trial_id_from_study_id_trial_number",
          [](const T& self, nb::handle study_id, nb::handle trial_number) {
            return B::get_trial_id_from_study_id_trial_number(self.storage, study_id, trial_number);
          },
          nb::arg("study_id").none(), nb::arg("trial_number").none(),
          nb::sig("def get_trial_id_from_study_id_trial_number(self, study_id, trial_number)"))
      .def(
          "set_study_system_attrs",
          [](const T& self, nb::handle study_id, nb::handle attrs) {
            B::set_study_system_attrs(self.storage, study_id, attrs);
          },
          nb::arg("study_id").none(), nb::arg("attrs").none(),
          nb::sig("def set_study_system_attrs(self, study_id, attrs)"))
      .def(
          "set_study_user_attrs",
          [](const T& self, nb::handle study_id, nb::handle attrs) {
            B::set_study_user_attrs(self.storage, study_id, attrs);
          },
          nb::arg("study_id").none(), nb::arg("attrs").none(),
          nb::sig("def set_study_user_attrs(self, study_id, attrs)"))
      .def(
          "set_trial_system_attrs",
          [](const T& self, nb::handle trial_id, nb::handle attrs) {
            B::set_trial_system_attrs(self.storage, trial_id, attrs);
          },
          nb::arg("trial_id").none(), nb::arg("attrs").none(),
          nb::sig("def set_trial_system_attrs(self, trial_id, attrs)"))
      .def(
          "set_trial_user_attrs",
          [](const T& self, nb::handle trial_id, nb::handle attrs) {
            B::set_trial_user_attrs(self.storage, trial_id, attrs);
          },
          nb::arg("trial_id").none(), nb::arg("attrs").none(),
          nb::sig("def set_trial_user_attrs(self, trial_id, attrs)"))
      .def(
          "set_trial_intermediate_value",
          [](const T& self, nb::handle trial_id, nb::handle step, nb::handle intermediate_value) {
            B::set_trial_intermediate_value(self.storage, trial_id, step, intermediate_value);
          },
          nb::arg("trial_id").none(), nb::arg("step").none(), nb::arg("intermediate_value").none(),
          nb::sig("def set_trial_intermediate_value(self, trial_id, step, intermediate_value)"))
      .def(
          "discard_trials", [](const T& self, nb::handle trial_ids) { B::discard_trials(self.storage, trial_ids); },
          nb::arg("trial_ids").none(), nb::sig("def discard_trials(self, trial_ids)"))
      .def(
          "may_omit_trials", [](const T& self) { return B::may_omit_trials(self.storage); },
          nb::sig("def may_omit_trials(self)"));
}

/// Makes a final storage class named `name` (its doc `doc`, the text
/// signature of its constructor) with the 24 storage methods, and records it
/// for shared_storage_of. The caller adds `__init__`.
template <class T>
nb::class_<T> make_storage_class(const char* name, const char* doc) {
  nb::class_<T> cls(nb::handle(), name, nb::is_final(), doc);
  def_storage_methods(cls);
  register_storage_type(cls, [](nb::handle obj) -> SharedStorage { return nb::cast<const T&>(obj).storage; });
  return cls;
}

}  // namespace volmera::python
