/*
 * Binds PersistedTrial, a trial record that is either owned with its own category labels or a
 * handle read from a storage on each access. Almost every getter passes a lambda to read or
 * read_result. That lambda runs directly on an owned record, or on the storage's cached trial
 * under a read lock. A failed lock raises with a poison text, and a failed lookup raises the
 * storage's error. Categorical parameters need labels, which come from the owned map or from the
 * storage under a write lock. They are fetched only after the record's fields have been copied
 * out. The constructor and create_trial build a record from Python arguments and validate it
 * before wrapping it as owned.
 */
#include "persisted_trial.hpp"

#include <nanobind/stl/string.h>

#include <type_traits>

#include "call_python.hpp"
#include "convert/datetime.hpp"
#include "convert/record.hpp"
#include "convert/scalar.hpp"
#include "convert/text.hpp"
#include "distribution.hpp"
#include "exception.hpp"
#include "storage_lock.hpp"
#include "trial_state.hpp"
#include "volmera/core/datetime.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/float_format.hpp"
#include "volmera/core/string_interner.hpp"

namespace volmera::python {
namespace {

// Merges several lambdas into one visitor for std::visit, each lambda handling one alternative.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};


// Only a COMPLETE trial has values; any other state gives none.
std::optional<std::vector<double>> values_of(const PersistedTrial& trial) {
  if (!trial.state.is_complete()) return std::nullopt;
  return trial.state.values();
}

// One parameter copied out of the record, so its conversion can run after the storage read has
// ended.
struct CollectedParam {
  std::string name;
  double value;
  Distribution distribution;
};

/// The parameters with their distributions, or the name of the first
/// parameter that has none.
struct CollectedParams {
  // Parameters in the order of trial.params, up to the first one without a distribution.
  std::vector<CollectedParam> params;
  StudyId study_id = 0;
  std::optional<std::string> missing_distribution;
};

// Stops at the first parameter with no distribution and records its name, keeping only the
// parameters before it. The caller raises on that name.
CollectedParams collect_params(const PersistedTrial& trial) {
  CollectedParams out;
  out.study_id = trial.study_id;
  for (const auto& [name, value] : trial.params) {
    auto it = trial.distributions.find(name);
    if (it == trial.distributions.end()) {
      out.missing_distribution = name;
      return out;
    }
    out.params.push_back({name, value, it->second});
  }
  return out;
}

// The distributions copied out, with the study id needed to look up category labels after the
// read.
struct CollectedDistributions {
  std::vector<std::pair<std::string, Distribution>> distributions;
  StudyId study_id = 0;
};

// Copies every distribution, categorical or not, so labels can be fetched afterwards without
// holding the storage read.
CollectedDistributions collect_distributions(const PersistedTrial& trial) {
  CollectedDistributions out;
  out.study_id = trial.study_id;
  out.distributions.assign(trial.distributions.begin(), trial.distributions.end());
  return out;
}

// A stored time is kept as text; no text gives None.
nb::object optional_datetime(const std::optional<std::string>& text) {
  if (!text) return nb::none();
  return naive_utc_to_py_local(*text);
}

// Gives "None" without labels, else "Some([a, b])" with each label's debug string, for example
// "Some([\"x\", 1])" for two labels.
std::string labels_text(const std::optional<std::vector<CategoryLabel>>& labels) {
  if (!labels) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < labels->size(); ++i) {
    if (i > 0) out += ", ";
    out += (*labels)[i].debug_string();
  }
  out += "])";
  return out;
}

// None for a trial with no values, else a list with one float per objective.
nb::object optional_values_to_py(const std::optional<std::vector<double>>& values) {
  if (!values) return nb::none();
  nb::list out;
  for (double v : *values) out.append(nb::float_(v));
  return out;
}

}  // namespace

// The labels sit behind a shared pointer to const, so copies of this trial share one label map and
// none can change it.
PyPersistedTrial PyPersistedTrial::owned(PersistedTrial record, AttrMap category_labels) {
  return PyPersistedTrial(
      Owned{std::move(record), std::make_shared<const AttrMap>(std::move(category_labels))});
}

PyPersistedTrial PyPersistedTrial::from_storage(Handle handle) { return PyPersistedTrial(std::move(handle)); }

// trial_id, study_id, number and state read no storage. A handle answers from the fields it
// carries, so they cannot fail on a storage error.
TrialId PyPersistedTrial::trial_id() const {
  return std::visit(Overloaded{[](const Owned& o) { return o.record.trial_id; },
                               [](const Handle& h) { return h.trial_id; }},
                    source_);
}

StudyId PyPersistedTrial::study_id() const {
  return std::visit(Overloaded{[](const Owned& o) { return o.record.study_id; },
                               [](const Handle& h) { return h.study_id; }},
                    source_);
}

TrialNumber PyPersistedTrial::number() const {
  return std::visit(Overloaded{[](const Owned& o) { return o.record.number; },
                               [](const Handle& h) { return h.number; }},
                    source_);
}

TrialState PyPersistedTrial::state() const {
  return std::visit(Overloaded{[](const Owned& o) { return o.record.state.state(); },
                               [](const Handle& h) { return h.state; }},
                    source_);
}

// Gives fn's result wrapped in a Result. An owned record cannot fail, while a handle looks the
// trial up in the storage cache and returns the lookup error as the Result's error. A failed
// storage guard raises here, with `poison` choosing how its message is written.
template <class Fn>
auto PyPersistedTrial::read_result(Fn&& fn, PoisonText poison) const {
  using R = std::invoke_result_t<Fn, const PersistedTrial&>;
  if (const auto* owned = std::get_if<Owned>(&source_)) return Result<R>(fn(owned->record));
  const Handle& handle = std::get<Handle>(source_);
  auto result = with_storage_read(handle.storage, [&](const Storage& storage) -> Result<R> {
    VOLMERA_ASSIGN_OR_RETURN(const PersistedTrial* trial, storage.get_cached_trial(handle.trial_id));
    return fn(*trial);
  });
  if (!result) raise_storage_guard_failed(result.error(), poison);
  return std::move(*result);
}

// The same read, but the Result's error is raised, so callers get the plain value.
template <class Fn>
auto PyPersistedTrial::read(Fn&& fn, PoisonText poison) const {
  auto result = read_result(std::forward<Fn>(fn), poison);
  if (!result) raise_error(std::move(result).error());
  return std::move(*result);
}

// Unlike trial_id, this goes through the storage, so it raises when the handle's trial can no
// longer be found.
TrialId PyPersistedTrial::read_trial_id() const {
  return read([](const PersistedTrial& trial) { return trial.trial_id; });
}

// Copies the whole record out, attributes included.
PersistedTrial PyPersistedTrial::record() const {
  return read([](const PersistedTrial& trial) { return trial; });
}

std::optional<std::vector<double>> PyPersistedTrial::values() const { return read(&values_of); }

// The first objective value. A trial that is not COMPLETE, or a COMPLETE one with an empty value
// list, gives none.
std::optional<double> PyPersistedTrial::value() const {
  return read([](const PersistedTrial& trial) -> std::optional<double> {
    if (!trial.state.is_complete() || trial.state.values().empty()) return std::nullopt;
    return trial.state.values().front();
  });
}

std::map<std::string, double> PyPersistedTrial::internal_params() const {
  return read([](const PersistedTrial& trial) { return trial.params; });
}

std::map<std::uint32_t, double> PyPersistedTrial::intermediate_values() const {
  return read([](const PersistedTrial& trial) { return trial.intermediate_values; });
}

std::optional<std::string> PyPersistedTrial::datetime_start() const {
  return read([](const PersistedTrial& trial) { return trial.datetime_start; });
}

std::optional<std::string> PyPersistedTrial::datetime_complete() const {
  return read([](const PersistedTrial& trial) { return trial.datetime_complete; });
}

// An owned trial answers from its own label map. A handle asks the storage under a write lock,
// which can fail twice: first on the guard, then with the lookup's own error. None means no labels
// are stored for this parameter.
std::optional<std::vector<CategoryLabel>> PyPersistedTrial::category_labels_for_param(
    StudyId study_id, std::string_view name, std::uint64_t cardinality) const {
  if (const auto* owned = std::get_if<Owned>(&source_)) {
    return get_category_labels(*owned->category_labels, name, cardinality);
  }
  const Handle& handle = std::get<Handle>(source_);
  auto result = with_storage_write(handle.storage, [&](Storage& storage) {
    return storage.get_category_labels(study_id, name, cardinality);
  });
  if (!result) raise_storage_guard_failed(result.error(), PoisonText::Bare);
  if (!*result) raise_error(std::move(*result).error());
  return std::move(**result);
}

// Converts each internal value by its distribution. A Float gives a float, and an Int is saturated
// into int64, so 2.7 gives 2. A Categorical maps the stored index to its label. A parameter
// without a distribution raises ValueError before any conversion.
nb::dict PyPersistedTrial::params() const {
  CollectedParams collected = read(&collect_params);
  if (collected.missing_distribution) {
    raise_py(PyExc_ValueError, str_cat("No distribution for ", *collected.missing_distribution));
  }
  nb::dict out;
  for (const CollectedParam& param : collected.params) {
    nb::object converted = std::visit(
        Overloaded{
            [&](const Distribution::Float&) -> nb::object { return nb::float_(param.value); },
            [&](const Distribution::Int&) -> nb::object { return nb::int_(saturating_f64_to_i64(param.value)); },
            [&](const Distribution::Categorical& c) -> nb::object {
              auto labels = category_labels_for_param(collected.study_id, param.name, c.cardinality);
              // With no labels stored, the categorical value is returned as its integer index.
              if (!labels) return nb::int_(saturating_f64_to_i64(param.value));
              // The record may come from outside (a file, a Python storage):
              // its index is checked against the labels before use.
              const std::uint64_t index = saturating_f64_to_u64(param.value);
              // For three labels, a stored 3.0 gives index 3, which is out of range and raises
              // ValueError.
              if (index >= labels->size()) {
                raise_py(PyExc_ValueError, "Internal representation of categorical value is out of range");
              }
              return category_label_to_pyobject((*labels)[index]);
            },
        },
        param.distribution.variant());
    out[nb::str(param.name.data(), param.name.size())] = converted;
  }
  return out;
}

// Each categorical distribution is paired with its labels, so the Python object can show the
// choices; other distributions get none.
nb::dict PyPersistedTrial::distributions() const {
  CollectedDistributions collected = read(&collect_distributions);
  nb::dict out;
  for (auto& [name, distribution] : collected.distributions) {
    std::optional<std::vector<CategoryLabel>> labels;
    if (const auto* c = distribution.as_categorical()) {
      labels = category_labels_for_param(collected.study_id, name, c->cardinality);
    }
    out[nb::str(name.data(), name.size())] = distribution_to_py({distribution, std::move(labels)});
  }
  return out;
}

// An owned trial's view wraps its own attribute map. A handle's view reads the storage by trial
// id, so it follows later writes to that trial.
AttrsDictView PyPersistedTrial::attrs_view(AttrKey::Kind kind) const {
  if (const auto* owned = std::get_if<Owned>(&source_)) return AttrsDictView::from_trial(owned->record.attrs, kind);
  const Handle& handle = std::get<Handle>(source_);
  return AttrsDictView::from_storage(handle.storage, handle.trial_id, kind);
}

// constraints() returns a Result of its own. read raises the outer lookup error, and this method
// raises the inner one.
std::map<std::string, double> PyPersistedTrial::constraints() const {
  auto constraints = read([](const PersistedTrial& trial) { return trial.constraints(); }, PoisonText::Debug);
  if (!constraints) raise_error(std::move(constraints).error());
  return std::move(*constraints);
}

// A missing key gives none whether the record lacks it or the read fails with AttrNotFound; any
// other error raises.
std::optional<std::string> PyPersistedTrial::user_attr(std::string_view key) const {
  // Looking a key up never interns it: a name the interner has not seen is
  // simply absent.
  const std::optional<InternedString> name = StringInterner::get(key);
  const auto find = [&name](const PersistedTrial& trial) -> std::optional<std::string> {
    if (!name) return std::nullopt;
    auto it = trial.attrs.find(AttrKey{AttrKey::Kind::User, *name});
    if (it == trial.attrs.end()) return std::nullopt;
    return it->second;
  };
  // read_result, not read, so an AttrNotFound error can become none instead of being raised.
  auto result = read_result(find, PoisonText::Debug);
  if (!result) {
    if (result.error().kind() == ErrorKind::AttrNotFound) return std::nullopt;
    raise_error(std::move(result).error());
  }
  return std::move(*result);
}

// Gives "number=0 state=... values=Some([1.0]) params={...} distributions={...} user_attrs={...}
// system_attrs={...}". Each part is read separately, so a handle reaches the storage several
// times, and params raises for a parameter with no distribution.
std::string PyPersistedTrial::to_string() const {
  const std::string params_text = py_str(params());
  const std::string user_text = attrs_view(AttrKey::Kind::User).format_as_dict();
  const std::string system_text = attrs_view(AttrKey::Kind::System).format_as_dict();
  const TrialNumber trial_number = number();
  const std::string_view state_text = trial_state_name(state());

  std::string values_text = "None";
  // Values use float_debug and are wrapped like labels_text: "None", or "Some([1.0, 2.5])".
  if (auto vs = values()) {
    values_text = "Some([";
    for (std::size_t i = 0; i < vs->size(); ++i) {
      if (i > 0) values_text += ", ";
      values_text += float_debug((*vs)[i]);
    }
    values_text += "])";
  }

  // Each distribution is shown with its debug string and its labels, fetched the same way as in
  // distributions().
  CollectedDistributions collected = read(&collect_distributions);
  std::string distributions_text = "{";
  bool first = true;
  for (const auto& [name, distribution] : collected.distributions) {
    std::optional<std::vector<CategoryLabel>> labels;
    if (const auto* c = distribution.as_categorical()) {
      labels = category_labels_for_param(collected.study_id, name, c->cardinality);
    }
    if (!first) distributions_text += ", ";
    first = false;
    distributions_text += str_cat(debug_quote(name), ": PyDistribution { distribution: ", distribution.debug_string(),
                                  ", category_labels: ", labels_text(labels), " }");
  }
  distributions_text += "}";

  return str_cat("number=", trial_number, " state=", state_text, " values=", values_text, " params=", params_text,
                 " distributions=", distributions_text, " user_attrs=", user_text, " system_attrs=", system_text);
}

namespace {

// The three ids are converted first, so a bad id raises before the other arguments are read.
// Datetimes are set only when given. The record is validated after every field is set, and `self`
// is constructed only once validation passes.
void construct(PyPersistedTrial* self, nb::handle trial_id, nb::handle study_id, nb::handle number, nb::handle state,
               nb::handle value, nb::handle values, nb::handle params, nb::handle distributions,
               nb::handle user_attrs, nb::handle system_attrs, nb::handle intermediate_values,
               nb::handle datetime_start, nb::handle datetime_complete) {
  const TrialId trial_id_value = to_u32(trial_id, "trial_id");
  const StudyId study_id_value = to_u32(study_id, "study_id");
  const TrialNumber number_value = to_u32(number, "number");
  TrialArguments arguments = convert_trial_arguments(state, value, values, params, distributions, user_attrs,
                                                     system_attrs, intermediate_values);
  auto [record, labels] = build_trial_record(arguments);
  if (!is_absent(datetime_start)) record.datetime_start = py_datetime_to_naive_utc(datetime_start);
  if (!is_absent(datetime_complete)) record.datetime_complete = py_datetime_to_naive_utc(datetime_complete);
  record.trial_id = trial_id_value;
  record.study_id = study_id_value;
  record.number = number_value;
  if (auto valid = record.validate(); !valid) raise_error(std::move(valid).error());
  new (self) PyPersistedTrial(PyPersistedTrial::owned(std::move(record), std::move(labels)));
}

// A missing key returns `default` as given, without calling the decoder. Otherwise the decoder is
// called with the stored str, and any exception it raises propagates.
nb::object user_attr_for_python(const PyPersistedTrial& self, nb::handle key, nb::handle decoder,
                                nb::handle default_value) {
  const std::string name = to_str(key, "key");
  std::optional<std::string> text = self.user_attr(name);
  if (!text) return nb::borrow(default_value);
  nb::str text_obj(text->data(), text->size());
  if (decoder.is_none()) return text_obj;
  return py_call(decoder, text_obj);
}

}  // namespace

// Each property reads afresh on every access; for a storage-backed trial, that is a new storage
// read each time.
nb::object register_persisted_trial() {
  nb::class_<PyPersistedTrial> cls(
      nb::handle(), "PersistedTrial", nb::is_final(),
      "PersistedTrial(*, trial_id, study_id, number, state, value=None, values=None, params=None, "
      "distributions=None, user_attrs=None, system_attrs=None, intermediate_values=None, datetime_start=None, "
      "datetime_complete=None)");
  cls.def_prop_ro("_trial_id", &PyPersistedTrial::trial_id)
      .def_prop_ro("study_id", &PyPersistedTrial::study_id)
      .def_prop_ro("number", &PyPersistedTrial::number)
      .def_prop_ro("state", [](const PyPersistedTrial& self) { return trial_state_to_py(self.state()); })
      .def_prop_ro("values", [](const PyPersistedTrial& self) { return optional_values_to_py(self.values()); })
      .def_prop_ro("value",
                   [](const PyPersistedTrial& self) -> nb::object {
                     // A missing value gives None, otherwise a float.
                     auto v = self.value();
                     return v ? nb::object(nb::float_(*v)) : nb::none();
                   })
      .def_prop_ro("distributions", &PyPersistedTrial::distributions)
      .def_prop_ro("internal_params",
                   [](const PyPersistedTrial& self) {
                     // A new dict on each access, so changing it leaves the trial unchanged.
                     nb::dict out;
                     for (const auto& [name, v] : self.internal_params()) {
                       out[nb::str(name.data(), name.size())] = nb::float_(v);
                     }
                     return out;
                   })
      .def_prop_ro("datetime_start",
                   [](const PyPersistedTrial& self) { return optional_datetime(self.datetime_start()); })
      .def_prop_ro("datetime_complete",
                   [](const PyPersistedTrial& self) { return optional_datetime(self.datetime_complete()); })
      .def_prop_ro("intermediate_values",
                   [](const PyPersistedTrial& self) {
                     // Keys are the steps as Python ints, in ascending order from the map.
                     nb::dict out;
                     for (const auto& [step, v] : self.intermediate_values()) out[nb::int_(step)] = nb::float_(v);
                     return out;
                   })
      .def_prop_ro("params", &PyPersistedTrial::params)
      .def_prop_ro("user_attrs",
                   [](const PyPersistedTrial& self) { return self.attrs_view(AttrKey::Kind::User); })
      .def_prop_ro("system_attrs",
                   [](const PyPersistedTrial& self) { return self.attrs_view(AttrKey::Kind::System); })
      .def_prop_ro("constraints",
                   [](const PyPersistedTrial& self) {
                     // Raises when the record's constraints cannot be read; otherwise one float
                     // per constraint name.
                     nb::dict out;
                     for (const auto& [name, v] : self.constraints()) {
                       out[nb::str(name.data(), name.size())] = nb::float_(v);
                     }
                     return out;
                   })
      .def("get_user_attr", &user_attr_for_python, nb::arg("key").none(), nb::kw_only(),
           nb::arg("decoder").none() = nb::none(), nb::arg("default").none() = nb::none(),
           nb::sig("def get_user_attr(self, key, *, decoder=None, default=None)"))
      .def("__init__", &construct, nb::kw_only(), nb::arg("trial_id").none(), nb::arg("study_id").none(),
           nb::arg("number").none(),
           nb::arg("state").none(), nb::arg("value").none() = nb::none(), nb::arg("values").none() = nb::none(),
           nb::arg("params").none() = nb::none(), nb::arg("distributions").none() = nb::none(),
           nb::arg("user_attrs").none() = nb::none(), nb::arg("system_attrs").none() = nb::none(),
           nb::arg("intermediate_values").none() = nb::none(), nb::arg("datetime_start").none() = nb::none(),
           nb::arg("datetime_complete").none() = nb::none(),
           nb::sig("def __init__(self, *, trial_id, study_id, number, state, value=None, values=None, "
                   "params=None, distributions=None, user_attrs=None, system_attrs=None, "
                   "intermediate_values=None, datetime_start=None, datetime_complete=None)"))
      .def("__repr__",
           [](nb::handle self) {
             return str_cat(py_type_name(self), "(", nb::cast<const PyPersistedTrial&>(self).to_string(), ")");
           })
      .def("__str__", &PyPersistedTrial::to_string);
  return cls;
}

namespace {

// Builds an owned trial from the arguments and stamps times by state. WAITING gets none, RUNNING a
// start time, and COMPLETE, PRUNED and FAIL get both start and completion set to the same moment.
// Validation runs after stamping, so it sees those times.
nb::object create_trial(nb::handle state, nb::handle value, nb::handle values, nb::handle params,
                        nb::handle distributions, nb::handle user_attrs, nb::handle system_attrs,
                        nb::handle intermediate_values) {
  TrialArguments arguments = convert_trial_arguments(state, value, values, params, distributions, user_attrs,
                                                     system_attrs, intermediate_values);
  auto [record, labels] = build_trial_record(arguments);
  const std::string now = now_naive_utc();
  switch (record.state.state()) {
    case TrialState::Waiting:
      break;
    case TrialState::Running:
      record.datetime_start = now;
      break;
    case TrialState::Complete:
    case TrialState::Pruned:
    case TrialState::Fail:
      record.datetime_start = now;
      record.datetime_complete = now;
      break;
  }
  if (auto valid = record.validate(); !valid) raise_error(std::move(valid).error());
  return nb::cast(PyPersistedTrial::owned(std::move(record), std::move(labels)));
}


}  // namespace

// The default for state is the not_given marker rather than None, so leaving state out can be told
// apart from passing None.
nb::object make_create_trial_function() {
  return nb::cpp_function(
      &create_trial, nb::name("create_trial"), nb::kw_only(), nb::arg("state").none() = not_given(),
      nb::arg("value").none() = nb::none(), nb::arg("values").none() = nb::none(),
      nb::arg("params").none() = nb::none(), nb::arg("distributions").none() = nb::none(),
      nb::arg("user_attrs").none() = nb::none(), nb::arg("system_attrs").none() = nb::none(),
      nb::arg("intermediate_values").none() = nb::none(),
      nb::sig("def create_trial(*, state=..., value=None, values=None, params=None, distributions=None, "
              "user_attrs=None, system_attrs=None, intermediate_values=None)"));
}


}  // namespace volmera::python
