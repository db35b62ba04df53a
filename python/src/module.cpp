// Module entry of _volmera: creates the module and registers its classes and
// functions, in a fixed order, appending each name to __all__ as it goes.
#include <nanobind/nanobind.h>

#include "registration.hpp"

namespace nb = nanobind;

NB_MODULE(_volmera, m) {
  m.doc() = "A Python module implemented natively.";
  volmera::python::register_all(m);
}
