#include "registration.hpp"

namespace volmera::python {

void append_to_all(nb::module_& m, const char* name) {
  if (!nb::hasattr(m, "__all__")) {
    m.attr("__all__") = nb::list();
  }
  nb::list all = nb::borrow<nb::list>(m.attr("__all__"));
  all.append(nb::str(name));
}

void register_all(nb::module_& m) {
  // Creates __all__ even before any class is registered.
  if (!nb::hasattr(m, "__all__")) {
    m.attr("__all__") = nb::list();
  }
}

}  // namespace volmera::python
