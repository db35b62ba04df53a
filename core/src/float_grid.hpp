// The grid low + k * step of a stepped float domain: whether `high` is one of
// its points once the rounding of decimal inputs is allowed for. Step
// normalisation and the samplers' draws share it, so that the distribution a
// trial stores and the values drawn from it agree on the top grid point.
#pragma once

#include <algorithm>
#include <cmath>

namespace volmera::internal {

/// 2^-50, four units in the last place: the rounding allowance, relative to
/// the largest magnitude involved, for a bound meant to lie on the grid.
inline constexpr double kFloatGridTolerance = 0x1p-50;

/// Whether `high` lies on the grid of `low` and `step` up to rounding: the
/// allowance scales with the largest of |low|, |high|, the range and the step,
/// because the rounding of high - low depends on the bounds, not only on the
/// range. So (0.8, 0.85, step 0.05), whose binary range is 0.04999999999999993,
/// and (3.4, 7.6, step 0.7), whose quotient is 5.999999999999999, are on it.
/// Callers pass finite bounds with low <= high and a finite step > 0.
[[nodiscard]] inline bool high_on_float_grid(double low, double high, double step) {
  const double range = high - low;
  const double nearest = std::round(range / step);
  const double scale = std::max({std::fabs(low), std::fabs(high), range, step});
  return std::fabs(range - nearest * step) <= scale * kFloatGridTolerance;
}

}  // namespace volmera::internal
