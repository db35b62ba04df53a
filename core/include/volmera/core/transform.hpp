// SearchSpaceTransform: maps the values of a numeric search space to a vector
// of floats in bounded intervals and back (the vector space of CMA-ES).
//
//   VOLMERA_ASSIGN_OR_RETURN(SearchSpaceTransform t, SearchSpaceTransform::make(space));
//   VOLMERA_ASSIGN_OR_RETURN(std::vector<double> x, t.transform(trial.params));
//   VOLMERA_ASSIGN_OR_RETURN(auto params, t.untransform(x));  // back on the grid
#pragma once

#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "volmera/core/distribution.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/storage.hpp"

namespace volmera {

/// Encodes each parameter as (x - lo) / (hi - lo), where x is the value (its
/// natural logarithm under log) and (lo, hi) its encoded bounds: (low, high),
/// on the log scale under log, and widened by half a step on each side for
/// stepped floats (after the logarithm) and integers (before the logarithm).
/// Decoding rounds to the step grid and clamps into the domain; an unstepped
/// float never decodes to exactly `high`.
///
/// Immutable after make: any number of threads may use one at once.
class SearchSpaceTransform {
 public:
  /// UnsupportedSearchSpace for an empty space, a categorical parameter (the
  /// first in name order is named), or a distribution without a finite,
  /// ordered encoded interval (for instance a log integer whose widened lower
  /// bound is not positive).
  [[nodiscard]] static Result<SearchSpaceTransform> make(const SearchSpace& search_space);

  /// One encoded value per parameter, in name order; not clamped, so values
  /// outside the domain encode outside [0, 1]. Names that are not parameters
  /// of the transform are ignored; a missing parameter fails (Unexpected).
  [[nodiscard]] Result<std::vector<double>> transform(const std::map<std::string, double>& params) const;

  /// Decodes one vector: the length must equal the number of parameters
  /// (Unexpected otherwise).
  [[nodiscard]] Result<std::map<std::string, double>> untransform(std::span<const double> encoded) const;

  /// Parameter names, sorted ascending by bytes.
  const std::vector<std::string>& names() const { return names_; }
  const std::vector<Distribution>& distributions() const { return distributions_; }
  /// Encoded (lower, upper) bounds per parameter.
  const std::vector<std::pair<double, double>>& bounds() const { return bounds_; }
  /// (0.0, 1.0) per parameter.
  const std::vector<std::pair<double, double>>& unit_bounds() const { return unit_bounds_; }

 private:
  SearchSpaceTransform() = default;

  std::vector<std::string> names_;
  std::vector<Distribution> distributions_;
  std::vector<std::pair<double, double>> bounds_;
  std::vector<std::pair<double, double>> unit_bounds_;
};

}  // namespace volmera
