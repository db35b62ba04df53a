#include "volmera/core/transform.hpp"

#include <cmath>
#include <limits>

#include "volmera/core/float_format.hpp"

namespace volmera {
namespace {

constexpr const char* kErrorFile = "volmera_core/src/transform";

// Rounds to the nearest integer, halves to even, independent of the
// floating-point environment's rounding mode.
double round_half_even(double x) {
  const double r = std::round(x);
  if (std::fabs(x - std::trunc(x)) == 0.5) return 2.0 * std::round(x / 2.0);
  return r;
}

// The largest float below `h`: below 0 and -0 that is -5e-324; -inf stays.
double next_below(double h) { return std::nextafter(h, -std::numeric_limits<double>::infinity()); }

// Limits `y` to [lo, hi]; NaN stays NaN. Never aborts, even for limits in the
// wrong order, which make construction rules out.
double limit(double y, double lo, double hi) {
  if (std::isnan(y)) return y;
  if (y < lo) y = lo;
  if (y > hi) y = hi;
  return y;
}

// Whether the distribution has the properties the encoding relies on:
// ordered, non-NaN bounds, a positive step and a positive lower bound under log.
bool well_formed(const Distribution::Float& f) {
  if (!(f.low <= f.high)) return false;
  if (f.step && !(*f.step > 0.0 && std::isfinite(*f.step))) return false;
  if (f.log && !(f.low > 0.0)) return false;
  return true;
}
bool well_formed(const Distribution::Int& i) {
  return i.low <= i.high && i.step >= 1 && (!i.log || i.low > 0);
}

std::string unsupported_bounds_message(const std::string& name, const Distribution& distribution) {
  return str_cat("Parameter '", name, "' cannot be transformed: ", distribution.debug_string(),
                 " does not give a finite, ordered interval");
}

// The encoded (lower, upper) bounds of one numeric parameter.
Result<std::pair<double, double>> encoded_bounds(const std::string& name, const Distribution& distribution) {
  std::pair<double, double> bounds;
  if (const auto* f = distribution.as_float()) {
    if (!well_formed(*f)) {
      return VOLMERA_ERROR(ErrorKind::UnsupportedSearchSpace, unsupported_bounds_message(name, distribution));
    }
    const double lo = f->log ? std::log(f->low) : f->low;
    const double hi = f->log ? std::log(f->high) : f->high;
    const double half = f->step ? *f->step / 2.0 : 0.0;
    bounds = f->step ? std::pair{lo - half, hi + half} : std::pair{lo, hi};
  } else {
    const auto& i = *distribution.as_int();
    if (!well_formed(i)) {
      return VOLMERA_ERROR(ErrorKind::UnsupportedSearchSpace, unsupported_bounds_message(name, distribution));
    }
    const double half = static_cast<double>(i.step) / 2.0;
    const double lo = static_cast<double>(i.low) - half;
    const double hi = static_cast<double>(i.high) + half;
    if (i.log) {
      // The logarithm is taken after widening, so a step of at least twice the
      // lower bound would put ln(<= 0) into the bounds.
      if (!(lo > 0.0)) {
        return VOLMERA_ERROR(ErrorKind::UnsupportedSearchSpace,
                             str_cat("Log-scaled parameter '", name, "' cannot be transformed: its lower bound ",
                                     "widened by half a step (", float_plain(lo), ") is not positive in ",
                                     distribution.debug_string()));
      }
      bounds = {std::log(lo), std::log(hi)};
    } else {
      bounds = {lo, hi};
    }
  }
  if (!std::isfinite(bounds.first) || !std::isfinite(bounds.second) || !(bounds.first <= bounds.second)) {
    return VOLMERA_ERROR(ErrorKind::UnsupportedSearchSpace, unsupported_bounds_message(name, distribution));
  }
  return bounds;
}

double decode(const Distribution& distribution, double y) {
  if (const auto* f = distribution.as_float()) {
    if (f->log) y = std::exp(y);
    // A single-valued domain clamps to itself: exp(ln low) need not give back
    // exactly `low`.
    if (f->low == f->high) return limit(y, f->low, f->high);
    if (!f->step) return limit(y, f->low, next_below(f->high));
    const double s = *f->step;
    if (f->log) {
      if (f->high - f->low - s < 1e-12) return limit(y, f->low, f->high);
      return limit(y, f->low, next_below(f->high));
    }
    return limit(f->low + s * round_half_even((y - f->low) / s), f->low, f->high);
  }
  const auto& i = *distribution.as_int();
  const double low = static_cast<double>(i.low);
  const double high = static_cast<double>(i.high);
  if (i.log) return limit(round_half_even(std::exp(y)), low, high);
  const double s = static_cast<double>(i.step);
  return limit(round_half_even((y - low) / s) * s + low, low, high);
}

// A domain such as [-1.7e308, 1e300] is finite but wider than the largest
// float: its width, and a value's distance from the lower bound, are computed
// on halved bounds (exact away from the subnormals). Other domains keep the
// plain form, so their encodings do not change by a rounding.
double to_unit(double x, double lo, double hi) {
  if (std::isfinite(hi - lo)) return (x - lo) / (hi - lo);
  return (x / 2 - lo / 2) / (hi / 2 - lo / 2);
}

double from_unit(double u, double lo, double hi) {
  if (std::isfinite(hi - lo)) return lo + u * (hi - lo);
  // Beyond the largest float only where u leaves [0, 1]; decode clamps it.
  return 2 * (lo / 2 + u * (hi / 2 - lo / 2));
}

}  // namespace

Result<SearchSpaceTransform> SearchSpaceTransform::make(const SearchSpace& search_space) {
  if (search_space.empty()) {
    return VOLMERA_ERROR(ErrorKind::UnsupportedSearchSpace, "Cannot transform an empty search space");
  }
  SearchSpaceTransform t;
  t.names_.reserve(search_space.size());
  t.distributions_.reserve(search_space.size());
  t.bounds_.reserve(search_space.size());
  // std::map orders std::string keys by unsigned byte comparison.
  for (const auto& [name, distribution] : search_space) {
    if (distribution.as_categorical() != nullptr) {
      return VOLMERA_ERROR(ErrorKind::UnsupportedSearchSpace,
                           str_cat("Categorical distribution is not supported: ", name));
    }
    VOLMERA_ASSIGN_OR_RETURN(auto bounds, encoded_bounds(name, distribution));
    t.names_.push_back(name);
    t.distributions_.push_back(distribution);
    t.bounds_.push_back(bounds);
  }
  t.unit_bounds_.assign(t.names_.size(), {0.0, 1.0});
  return t;
}

Result<std::vector<double>> SearchSpaceTransform::transform(const std::map<std::string, double>& params) const {
  std::vector<double> encoded;
  encoded.reserve(names_.size());
  for (std::size_t k = 0; k < names_.size(); ++k) {
    const auto it = params.find(names_[k]);
    if (it == params.end()) {
      return VOLMERA_ERROR(ErrorKind::Unexpected, str_cat("Parameter configuration is missing: ", names_[k]));
    }
    const Distribution& d = distributions_[k];
    const bool log = d.as_float() != nullptr ? d.as_float()->log : d.as_int()->log;
    const double x = log ? std::log(it->second) : it->second;
    const auto [lo, hi] = bounds_[k];
    encoded.push_back(lo == hi ? 0.5 : to_unit(x, lo, hi));
  }
  return encoded;
}

Result<std::map<std::string, double>> SearchSpaceTransform::untransform(std::span<const double> encoded) const {
  if (encoded.size() != names_.size()) {
    return VOLMERA_ERROR(ErrorKind::Unexpected, str_cat("Expected ", names_.size(), " transformed parameters, got ",
                                                        encoded.size()));
  }
  std::map<std::string, double> params;
  for (std::size_t k = 0; k < names_.size(); ++k) {
    const auto [lo, hi] = bounds_[k];
    params.emplace(names_[k], decode(distributions_[k], from_unit(encoded[k], lo, hi)));
  }
  return params;
}

}  // namespace volmera
