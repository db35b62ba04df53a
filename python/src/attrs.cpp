/*
 * Turns Python mappings of str to str into attribute maps keyed by kind and interned name, and
 * defines AttrsDictView, a read-only dict-like Python class over one kind of a trial's attributes.
 * A view holds either an owned map already filtered to its kind, or a storage and a trial id.
 * Every public read goes through read(), which hands an AttrMap to a callback, under the storage's
 * read lock in the backed case. Callbacks copy entries into plain strings, and Python objects are
 * made only after read() returns.
 */
#include "attrs.hpp"

#include <nanobind/stl/string.h>

#include <type_traits>

#include "call_python.hpp"
#include "convert/scalar.hpp"
#include "exception.hpp"
#include "storage_lock.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/string_interner.hpp"

namespace volmera::python {
namespace {


// A repeated name replaces the earlier value, so the last pair wins. The name goes through
// InternedString::from, whereas lookup only queries the interner.
void insert(AttrMap& out, AttrKey::Kind kind, std::string_view name, std::string value) {
  out.insert_or_assign(AttrKey{kind, InternedString::from(name)}, std::move(value));
}

/// The (name, value) pairs of `items`, which must be a sequence of 2-tuples of
/// str; all are converted before any is used.
std::vector<std::pair<std::string, std::string>> pairs_from_items(nb::handle items) {
  // The loop below indexes a list whose size is fixed up front, whatever sequence items()
  // returned.
  nb::object list = sequence_to_list(items, nullptr);
  std::vector<std::pair<std::string, std::string>> pairs;
  const Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  pairs.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::handle element = PyList_GET_ITEM(list.ptr(), i);
    // Each element must be exactly a 2-tuple: a list pair such as ['a', 'b'] is refused with
    // TypeError, and so is ('a', 'b', 'c').
    if (!PyTuple_Check(element.ptr())) {
      raise_py(PyExc_TypeError, str_cat("'", py_type_name(element), "' object cannot be converted to 'tuple'"));
    }
    const Py_ssize_t size = PyTuple_GET_SIZE(element.ptr());
    if (size != 2) {
      raise_py(PyExc_TypeError,
               str_cat("expected tuple of length 2, but got tuple of length ", static_cast<long long>(size)));
    }
    std::string name = to_str(PyTuple_GET_ITEM(element.ptr(), 0), nullptr);
    std::string value = to_str(PyTuple_GET_ITEM(element.ptr(), 1), nullptr);
    pairs.emplace_back(std::move(name), std::move(value));
  }
  return pairs;
}

}  // namespace

AttrMap pyobj_to_attrs_with_kind(nb::handle obj, AttrKey::Kind kind) {
  AttrMap out;
  // A dict is walked directly. Any other object must offer items(), which is called through
  // py_call_method because it may run Python code.
  if (is_dict(obj)) {
    // Keys and values are checked with PyUnicode_Check only, which calls no
    // Python code, so the dict cannot change during the walk.
    for (const auto& [key, value] : dict_items(obj)) {
      std::string name = to_str(key, nullptr);
      insert(out, kind, name, to_str(value, nullptr));
    }
    return out;
  }
  for (auto& [name, value] : pairs_from_items(py_call_method(obj, "items"))) insert(out, kind, name, std::move(value));
  return out;
}

AttrMap pyobj_to_attrs(nb::handle user, nb::handle system) {
  // The user map is built first, so a failure in it raises before system_attrs is touched. The
  // second map's keys all have kind System.
  AttrMap attrs = pyobj_to_attrs_with_kind(user, AttrKey::Kind::User);
  attrs.merge(pyobj_to_attrs_with_kind(system, AttrKey::Kind::System));
  return attrs;
}

AttrsDictView AttrsDictView::from_trial(const AttrMap& attrs, AttrKey::Kind kind) {
  // Only entries of the wanted kind are copied, so an owned view holds just its own kind.
  AttrMap own;
  for (const auto& [key, value] : attrs) {
    if (key.kind == kind) own.emplace(key, value);
  }
  return AttrsDictView(kind, std::move(own));
}

AttrsDictView AttrsDictView::from_storage(SharedStorage storage, TrialId trial_id, AttrKey::Kind kind) {
  // Nothing is read here: the trial is looked up at each use, so a trial that is gone raises only
  // when the view is read.
  return AttrsDictView(kind, Backed{std::move(storage), trial_id});
}

template <class Fn>
auto AttrsDictView::read(Fn&& fn) const {
  using R = std::invoke_result_t<Fn, const AttrMap&>;
  // The owned case calls fn with no lock. In the backed case two layers can fail: the outer result
  // reports the storage guard and the inner one the trial lookup, and they are raised in that
  // order.
  if (const auto* owned = std::get_if<AttrMap>(&source_)) return fn(*owned);
  const Backed& backed = std::get<Backed>(source_);
  auto result = with_storage_read(backed.storage, [&](const Storage& storage) -> Result<R> {
    VOLMERA_ASSIGN_OR_RETURN(const PersistedTrial* trial, storage.get_cached_trial(backed.trial_id));
    return fn(trial->attrs);
  });
  if (!result) raise_storage_guard_failed(result.error(), PoisonText::QuotedDisplay);
  if (!*result) raise_error(std::move(*result).error());
  return std::move(**result);
}

AttrsDictView::Entries AttrsDictView::collect_entries() const {
  // A backed trial's map holds both kinds, so this filter separates user from system entries. The
  // kind is captured by value and entries are plain strings, so no Python object is touched under
  // the lock.
  return read([kind = kind_](const AttrMap& attrs) {
    Entries entries;
    for (const auto& [key, value] : attrs) {
      if (key.kind == kind) entries.emplace_back(std::string(key.text()), value);
    }
    return entries;
  });
}

std::optional<std::string> AttrsDictView::lookup(std::string_view key) const {
  // A name the interner has never seen cannot be a key of any map; looking it
  // up must not add it, or arbitrary lookups would grow the table forever.
  // The trial is read all the same, so that a trial that is gone raises
  // whatever the key.
  const std::optional<InternedString> name = StringInterner::get(key);
  // The key pairs the view's kind with the name, so an attribute of the other kind with the same
  // name is not found.
  return read([&](const AttrMap& attrs) -> std::optional<std::string> {
    if (!name) return std::nullopt;
    auto it = attrs.find(AttrKey{kind_, *name});
    if (it == attrs.end()) return std::nullopt;
    return it->second;
  });
}

std::string AttrsDictView::format_as_dict() const {
  // Entries are joined in map order: a=x and b=y give {'a': 'x', 'b': 'y'}. Quotes inside names or
  // values are copied as they are.
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : collect_entries()) {
    if (!first) out += ", ";
    first = false;
    out += str_cat("'", name, "': '", value, "'");
  }
  out += "}";
  return out;
}

nb::dict AttrsDictView::to_dict() const {
  // Entries are collected first and the Python strings are built afterwards, outside any storage
  // lock.
  nb::dict out;
  for (const auto& [name, value] : collect_entries()) {
    out[nb::str(name.data(), name.size())] = nb::str(value.data(), value.size());
  }
  return out;
}

namespace {

nb::object view_compare(const AttrsDictView& self, nb::handle other, int op) {
  // Another view is compared by its dict. Any other object is compared with a fresh dict of this
  // view through dict's own rich comparison, so a view equals a plain dict with the same entries.
  nb::dict mine = self.to_dict();
  nb::object theirs = nb::borrow(other);
  if (nb::isinstance<AttrsDictView>(other)) theirs = nb::cast<const AttrsDictView&>(other).to_dict();
  nb::object result = nb::steal(PyObject_RichCompare(mine.ptr(), theirs.ptr(), op));
  if (!result.is_valid()) throw_python_error();
  return result;
}

nb::list keys_of(const AttrsDictView& self) {
  nb::list out;
  for (const auto& [name, value] : self.collect_entries()) out.append(nb::str(name.data(), name.size()));
  return out;
}

}  // namespace

nb::object register_attrs_dict_view() {
  nb::class_<AttrsDictView> cls(nb::handle(), "AttrsDictView", nb::is_final());
  cls.def(
         "get",
         [](const AttrsDictView& self, nb::handle key, nb::handle default_value) -> nb::object {
           const std::string name = to_str(key, "key");
           // A missing key returns `default` as given, None unless it is passed.
           if (auto value = self.lookup(name)) return nb::str(value->data(), value->size());
           return nb::borrow(default_value);
         },
         nb::arg("key").none(), nb::arg("default").none() = nb::none(),
         nb::sig("def get(self, key, default=None)"))
      .def("keys", &keys_of, nb::sig("def keys(self) -> list"))
      .def(
          "values",
          [](const AttrsDictView& self) {
            nb::list out;
            for (const auto& [name, value] : self.collect_entries()) out.append(nb::str(value.data(), value.size()));
            return out;
          },
          nb::sig("def values(self) -> list"))
      .def(
          "items",
          [](const AttrsDictView& self) {
            nb::list out;
            for (const auto& [name, value] : self.collect_entries()) {
              out.append(nb::make_tuple(nb::str(name.data(), name.size()), nb::str(value.data(), value.size())));
            }
            return out;
          },
          nb::sig("def items(self) -> list"))
      .def("to_dict", &AttrsDictView::to_dict, nb::sig("def to_dict(self) -> dict"))
      .def("__len__", [](const AttrsDictView& self) { return self.collect_entries().size(); })
      .def("__iter__",
           [](const AttrsDictView& self) {
             // Iteration runs over a list of keys taken now, so storage changes do not reach an
             // iterator already made.
             nb::list keys = keys_of(self);
             nb::object iterator = nb::steal(PyObject_GetIter(keys.ptr()));
             if (!iterator.is_valid()) throw_python_error();
             return iterator;
           })
      .def("__getitem__",
           [](const AttrsDictView& self, nb::handle key) -> nb::object {
             const std::string name = to_str(key, "key");
             if (auto value = self.lookup(name)) return nb::str(value->data(), value->size());
             nb::str key_obj(name.data(), name.size());
             // The key goes into a KeyError as a str, and throw_python_error raises that pending
             // error.
             PyErr_SetObject(PyExc_KeyError, key_obj.ptr());
             throw_python_error();
           }, nb::arg("key").none())
      .def("__contains__",
           [](const AttrsDictView& self, nb::handle key) {
             const std::string name = to_str(key, "key");
             return self.lookup(name).has_value();
           }, nb::arg("key").none())
      .def(
          "__eq__", [](const AttrsDictView& self, nb::handle other) { return view_compare(self, other, Py_EQ); },
          nb::arg("other").none())
      .def(
          "__ne__", [](const AttrsDictView& self, nb::handle other) { return view_compare(self, other, Py_NE); },
          nb::arg("other").none())
      .def("__repr__", &AttrsDictView::format_as_dict)
      .def("__str__", &AttrsDictView::format_as_dict);
  // Equality without a hash: views are unhashable, like dicts.
  cls.attr("__hash__") = nb::none();
  return cls;
}

}  // namespace volmera::python
