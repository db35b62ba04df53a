// Distribution: a parameter domain (float, integer or categorical).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "volmera/core/error.hpp"

namespace volmera {

/// A parameter domain. Not validated on construction: makers are expected to
/// give low <= high, step > 0 (Int: >= 1), low > 0 under log, cardinality >= 1;
/// samplers check these themselves before drawing.
class Distribution {
 public:
  struct Float {
    double low;
    double high;
    std::optional<double> step;
    bool log;
    friend bool operator==(const Float&, const Float&) = default;
  };
  struct Int {
    std::int64_t low;
    std::int64_t high;
    std::int64_t step;
    bool log;
    friend bool operator==(const Int&, const Int&) = default;
  };
  struct Categorical {
    std::uint64_t cardinality;
    friend bool operator==(const Categorical&, const Categorical&) = default;
  };

  Distribution(Float f) : value_(f) {}  // NOLINT(google-explicit-constructor)
  Distribution(Int i) : value_(i) {}    // NOLINT(google-explicit-constructor)
  Distribution(Categorical c) : value_(c) {}  // NOLINT(google-explicit-constructor)

  static Distribution make_float(double low, double high, std::optional<double> step = std::nullopt,
                                 bool log = false) {
    return Float{low, high, step, log};
  }
  static Distribution make_int(std::int64_t low, std::int64_t high, std::int64_t step = 1,
                               bool log = false) {
    return Int{low, high, step, log};
  }
  static Distribution make_categorical(std::uint64_t cardinality) { return Categorical{cardinality}; }

  /// Values are kept as doubles, which hold every integer up to 2^53 and no
  /// larger range: an integer domain is exact when its low, high and step all
  /// lie within ±kMaxExactInteger (otherwise drawn values could leave the
  /// bounds or the grid). Float and categorical domains always are.
  static constexpr std::int64_t kMaxExactInteger = std::int64_t{1} << 53;
  bool is_exact() const;

  const std::variant<Float, Int, Categorical>& variant() const { return value_; }
  const Float* as_float() const { return std::get_if<Float>(&value_); }
  const Int* as_int() const { return std::get_if<Int>(&value_); }
  const Categorical* as_categorical() const { return std::get_if<Categorical>(&value_); }

  /// Same variant, and equal `log` flags (Float, Int) or cardinalities;
  /// bounds and steps never matter. Else IncompatibleDistribution.
  Status check_compatibility(const Distribution& other) const;
  /// Whether the distribution admits exactly one value: low == high; a
  /// stepped Float whose range is shorter than one step (by more than rounding,
  /// 2^-26 of a step); a non-log Int whose range is below its step;
  /// a Categorical of one choice.
  bool is_single() const;
  /// The one value of a single distribution; Unexpected otherwise.
  Result<double> single_value() const;
  /// A copy whose `high` lies on the grid of `low` and `step`. A stepped
  /// Float keeps a `high` that is on the grid up to the rounding of decimal
  /// inputs (0.8, 0.85, step 0.05 stays) and otherwise moves it down to the
  /// last grid point below it; an Int moves `high` down by the remainder.
  /// Idempotent; distributions without a step, with reversed bounds or a
  /// non-positive step come back unchanged.
  Distribution normalize_step() const;
  /// Whether the internal value lies in the domain (bounds only; the grid plays
  /// no part). NaN is never contained.
  bool contains(double value) const;
  /// The bounds of a Float or Int as floats, with its log flag.
  struct NumericalBounds {
    double low;
    double high;
    bool log;
  };
  /// None for a Categorical.
  std::optional<NumericalBounds> numerical_bounds() const;
  /// "Float { low: 0.0, high: 1.0, step: Some(0.25), log: false }".
  std::string debug_string() const;

  friend bool operator==(const Distribution&, const Distribution&) = default;

 private:
  std::variant<Float, Int, Categorical> value_;
};

}  // namespace volmera
