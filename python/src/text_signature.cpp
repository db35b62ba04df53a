#include "text_signature.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "convert/scalar.hpp"
#include "volmera/core/error.hpp"

namespace volmera::python {
namespace {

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

}  // namespace

void finish_class(nb::handle type, const char* module_name) {
  // A class declared without a module reports "builtins", as a native type
  // whose name has no module part does; its type name is then the bare name.
  nb::setattr(type, "__module__", nb::str(module_name != nullptr ? module_name : "builtins"));
  give_text_signatures(type);
}

nb::object new_module_function(nb::module_& m, const char* name, const char* text_signature, nb::object impl) {
  static const auto trampolines = function_trampolines(std::make_index_sequence<kMaxFunctions>{});
  const std::size_t slot = next_function_slot();
  Definition& definition = new_definition(name, str_cat(text_signature, "\n--\n\n"), trampolines[slot]);
  function_impls()[slot] = impl.release().ptr();

  nb::object module_name = m.attr("__name__");
  nb::object function = nb::steal(PyCFunction_NewEx(&definition.def, m.ptr(), module_name.ptr()));
  if (!function.is_valid()) throw_python_error();
  return function;
}

}  // namespace volmera::python
