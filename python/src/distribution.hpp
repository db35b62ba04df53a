// volmera.Distribution (a parameter domain with the labels of its choices)
// and the conversions of category labels between Python and the engine.
#pragma once

#include <nanobind/nanobind.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "volmera/core/attr.hpp"
#include "volmera/core/distribution.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The binding type behind volmera.Distribution. Immutable. A categorical
/// domain made by `categorical` carries its labels; one handed out from a
/// record may carry none (then its choices read as 0..cardinality-1).
struct PyDistribution {
  Distribution distribution;
  std::optional<std::vector<CategoryLabel>> category_labels;
};

/// ValueError unless the integer domain is exact (Distribution::is_exact):
/// "The bounds of {subject} must lie within ±2^53 ...", with the bounds.
void check_int_domain_exact(const Distribution& distribution, std::string_view subject);

/// A Python choice as a label, by type: bool, int (signed 64-bit), float, str,
/// None, and numpy bool, integer and float scalars as the matching bool, int
/// and float labels; RuntimeError "Unsupported type for categorical choice"
/// for anything else, "Failed to extract i64: ..." for an int out of range.
CategoryLabel pyobject_to_category_label(nb::handle obj);
/// A label as a new Python object; cannot fail.
nb::object category_label_to_pyobject(const CategoryLabel& label);

/// The domain as the dict of `to_dict`.
nb::dict distribution_to_dict(const PyDistribution& distribution);
/// A new volmera.Distribution object.
nb::object distribution_to_py(PyDistribution distribution);
/// The value behind a volmera.Distribution; TypeError naming `param` for any
/// other object.
const PyDistribution& distribution_from_py(nb::handle obj, const char* param);
/// A dict (or subclass) from str to volmera.Distribution.
std::map<std::string, PyDistribution> to_distribution_map(nb::handle obj, const char* param);

/// Creates the class.
nb::object register_distribution();

}  // namespace volmera::python
