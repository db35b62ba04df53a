/*
 * Implements the queries of Distribution over its float, integer and categorical alternatives.
 * normalize_step lowers the high end of a stepped float or integer range to its last grid point.
 * is_single, single_value and contains answer whether a range holds one value and which values it
 * holds. check_compatibility tells whether two distributions may describe one parameter. Integer
 * range arithmetic is done in 128 bits, so spans across the whole int64 range do not overflow.
 */
#include "volmera/core/distribution.hpp"

#include <algorithm>
#include <cmath>

#include "float_grid.hpp"
#include "volmera/core/float_format.hpp"

namespace volmera {
namespace {

constexpr const char* kErrorFile = "volmera_core/src/distribution";

// 1 - 2^-26: a stepped float range shorter than this many steps holds a single
// grid point even after the rounding of decimal inputs such as 0.85 - 0.8.
constexpr double kOneStepFraction = 1.0 - 1.4901161193847656e-8;

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

const char* bool_text(bool b) { return b ? "true" : "false"; }

Distribution::Float normalize_float(Distribution::Float f) {
  if (!f.step) return f;
  const double low = f.low;
  const double high = f.high;
  const double step = *f.step;
  // Non-finite bounds or step, inverted bounds, or a step that is not positive (NaN included)
  // return the input unchanged.
  if (!std::isfinite(low) || !std::isfinite(high) || !std::isfinite(step)) return f;
  if (low > high || !(step > 0.0)) return f;
  // Keeps the given high when it already counts as a grid point, rather than replacing it with the
  // recomputed low + step * count, which can differ in the last bits.
  if (internal::high_on_float_grid(low, high, step)) return f;
  const double range = high - low;
  // For example, low 0, high 1 and step 0.3 give count 3 and a new high of about 0.9.
  double count = std::floor(range / step);
  double snapped = low + step * count;
  // The product may round up past `high`; the last grid point below it is one step lower.
  for (int tries = 0; tries < 2 && snapped > high && count > 0.0; ++tries) {
    count -= 1.0;
    snapped = low + step * count;
  }
  // The clamp keeps the result inside the original range even if the loop ran out of tries.
  f.high = std::clamp(snapped, low, high);
  return f;
}

Distribution::Int normalize_int(Distribution::Int i) {
  // Inverted bounds or a step below 1 are returned unchanged.
  if (i.low > i.high || i.step < 1) return i;
  const __int128 range = static_cast<__int128>(i.high) - static_cast<__int128>(i.low);
  // range is non-negative here, so r is too. For example low -5, high 5 and step 3 give range 10
  // and r 1, so high becomes 4.
  const __int128 r = range % static_cast<__int128>(i.step);
  if (r != 0) i.high = static_cast<std::int64_t>(static_cast<__int128>(i.high) - r);
  return i;
}

}  // namespace

Status Distribution::check_compatibility(const Distribution& other) const {
  // Only the kind and the log flag (or the cardinality) decide; bounds and steps may differ, and
  // mixed kinds never match.
  const bool compatible = std::visit(
      Overloaded{
          [](const Float& a, const Float& b) { return a.log == b.log; },
          [](const Int& a, const Int& b) { return a.log == b.log; },
          [](const Categorical& a, const Categorical& b) { return a.cardinality == b.cardinality; },
          [](const auto&, const auto&) { return false; },
      },
      value_, other.value_);
  if (!compatible) return VOLMERA_ERROR(ErrorKind::IncompatibleDistribution, "");
  return {};
}

bool Distribution::is_single() const {
  return std::visit(
      Overloaded{
          [](const Float& f) {
            // Equal endpoints are single whatever the step or log flag.
            if (f.low == f.high) return true;
            if (!f.step) return false;
            // Fewer than two grid points: the range is shorter than one step.
            return f.high - f.low < *f.step * kOneStepFraction;
          },
          [](const Int& i) {
            if (i.low == i.high) return true;
            // A log integer with distinct endpoints is never single, whatever its step.
            if (i.log) return false;
            const __int128 range = static_cast<__int128>(i.high) - static_cast<__int128>(i.low);
            // For example low 1, high 3 and step 5 give range 2 < 5, which is single without
            // normalising first.
            return range < static_cast<__int128>(i.step);
          },
          [](const Categorical& c) { return c.cardinality == 1; },
      },
      value_);
}

Result<double> Distribution::single_value() const {
  if (!is_single()) {
    return VOLMERA_ERROR(ErrorKind::Unexpected,
                         str_cat("Cannot get single value from non-single distribution: ", debug_string()));
  }
  return std::visit(Overloaded{
                        [](const Float& f) { return f.low; },
                        [](const Int& i) { return static_cast<double>(i.low); },
                        [](const Categorical&) { return 0.0; },
                    },
                    value_);
}

Distribution Distribution::normalize_step() const {
  return std::visit(Overloaded{
                        [](const Float& f) { return Distribution(normalize_float(f)); },
                        [](const Int& i) { return Distribution(normalize_int(i)); },
                        [](const Categorical& c) { return Distribution(c); },
                    },
                    value_);
}

std::optional<Distribution::NumericalBounds> Distribution::numerical_bounds() const {
  if (const auto* f = as_float()) return NumericalBounds{f->low, f->high, f->log};
  // Integer bounds are converted to double, which rounds beyond ±kMaxExactInteger (see is_exact).
  if (const auto* i = as_int()) return NumericalBounds{static_cast<double>(i->low), static_cast<double>(i->high), i->log};
  return std::nullopt;
}

bool Distribution::contains(double value) const {
  // NaN lies in no domain. The float and integer checks test only the bounds, not the step grid or
  // integrality, so 2.5 lies in an Int from 0 to 5.
  if (std::isnan(value)) return false;
  return std::visit(Overloaded{
                        [value](const Float& f) { return f.low <= value && value <= f.high; },
                        [value](const Int& i) {
                          return static_cast<double>(i.low) <= value && value <= static_cast<double>(i.high);
                        },
                        [value](const Categorical& c) {
                          // The index truncated toward zero, so 1.5 is choice 1.
                          return value >= 0.0 && saturating_f64_to_u64(value) < c.cardinality;
                        },
                    },
                    value_);
}

std::string Distribution::debug_string() const {
  return std::visit(
      Overloaded{
          [](const Float& f) {
            const std::string step = f.step ? str_cat("Some(", float_debug(*f.step), ")") : "None";
            return str_cat("Float { low: ", float_debug(f.low), ", high: ", float_debug(f.high),
                           ", step: ", step, ", log: ", bool_text(f.log), " }");
          },
          [](const Int& i) {
            return str_cat("Int { low: ", i.low, ", high: ", i.high, ", step: ", i.step,
                           ", log: ", bool_text(i.log), " }");
          },
          [](const Categorical& c) { return str_cat("Categorical { cardinality: ", c.cardinality, " }"); },
      },
      value_);
}

bool Distribution::is_exact() const {
  const Int* i = as_int();
  if (i == nullptr) return true;
  const auto exact = [](std::int64_t v) { return v >= -kMaxExactInteger && v <= kMaxExactInteger; };
  // The step must be exact as well as both bounds; every float or categorical distribution counts
  // as exact.
  return exact(i->low) && exact(i->high) && exact(i->step);
}

}  // namespace volmera
