// Truncated-normal primitives under the Parzen estimator's kernels: the
// normal CDF and its inverse from fixed rational approximations, the stable
// log of a normal mass between two bounds, and one inverse-transform draw.
//
// Seeded runs must repeat exactly, so the approximations, their constants and
// their evaluation order are fixed; do not swap in a special-function library.
//
//   ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(1);
//   auto x = truncnorm::rvs(-1.0, 2.0, /*loc=*/0.5, /*scale=*/0.1, rng);
//   if (!x) { /* x.error().debug_string() == "InvalidBounds(...)" etc. */ }
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace volmera {

class ChaCha12Rng;

/// Why a primitive refused its input. Never shown to users as an error value:
/// callers turn it into a log-density of minus infinity or fall back.
struct TruncNormError {
  enum class Kind : std::uint8_t { InvalidScale, InvalidBounds, TinyProbabilityMass, NanBounds };

  Kind kind;
  /// InvalidScale: the scale. InvalidBounds, NanBounds: the lower bound.
  /// TinyProbabilityMass: the lower standardized bound (log_diff_cdf) or the
  /// lower cumulative value (rvs).
  double first;
  /// The upper counterpart of `first`; unused by InvalidScale.
  double second;

  static TruncNormError invalid_scale(double scale) { return {Kind::InvalidScale, scale, 0.0}; }
  static TruncNormError invalid_bounds(double a, double b) { return {Kind::InvalidBounds, a, b}; }
  static TruncNormError tiny_probability_mass(double a, double b) {
    return {Kind::TinyProbabilityMass, a, b};
  }
  static TruncNormError nan_bounds(double a, double b) { return {Kind::NanBounds, a, b}; }

  /// "InvalidScale(0.0)", "InvalidBounds(1.0, 1.0)", "TinyProbabilityMass(1.0, 1.0)".
  std::string debug_string() const;

  friend bool operator==(const TruncNormError&, const TruncNormError&) = default;
};

namespace truncnorm {

/// -log(sqrt(2 pi)).
inline constexpr double kLogInvSqrt2Pi = -0.9189385332046727;
/// The smallest positive normal double; logs of widened log-scale bounds are
/// taken of at least this so that they stay finite.
inline constexpr double kMinPositive = 2.2250738585072014e-308;

/// The error function's approximation used by normal_cdf (series near 0,
/// Abramowitz-Stegun 7.1.26 further out, exactly +-1 from |t| = 6).
double erf_approx(double t);
/// Phi(z). Exactly 0 or 1 once |z| reaches about 8.485; Phi(NaN) = 0.
double normal_cdf(double z);
/// Acklam's inverse normal CDF without refinement; -inf at u <= 0, +inf at u >= 1.
double normal_ppf(double u);

/// log(Phi(b) - Phi(a)) for standardized bounds a <= b, computed stably.
std::expected<double, TruncNormError> log_diff_cdf(double a, double b);

/// One draw from N(loc, scale) truncated to the standardized interval [a, b],
/// by inverting Phi at one uniform draw in [Phi(a), Phi(b)). Not clipped: the
/// approximation can land slightly outside, and u = 0 gives -inf.
std::expected<double, TruncNormError> rvs(double a, double b, double loc, double scale,
                                          ChaCha12Rng& rng);

}  // namespace truncnorm
}  // namespace volmera
