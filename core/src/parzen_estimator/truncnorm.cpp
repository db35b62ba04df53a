/*
 * Provides the normal-distribution numerics behind the truncated kernels: an erf approximation,
 * the normal CDF and quantile, the log of the mass between two standardised bounds, and
 * inverse-CDF sampling. rvs maps both bounds through the CDF, draws a uniform between the two
 * results, and sends it back through the quantile before shifting and scaling. Errors are returned
 * as TruncNormError values, which debug_string renders with their bounds or scale.
 */
#include "volmera/core/parzen_estimator/truncnorm.hpp"

#include <cmath>

#include "volmera/core/float_format.hpp"
#include "volmera/core/rng.hpp"

namespace volmera {

std::string TruncNormError::debug_string() const {
  switch (kind) {
    case Kind::InvalidScale:
      return "InvalidScale(" + float_debug(first) + ")";
    case Kind::InvalidBounds:
      return "InvalidBounds(" + float_debug(first) + ", " + float_debug(second) + ")";
    case Kind::TinyProbabilityMass:
      return "TinyProbabilityMass(" + float_debug(first) + ", " + float_debug(second) + ")";
    case Kind::NanBounds:
      return "NanBounds(" + float_debug(first) + ", " + float_debug(second) + ")";
  }
  // Reached only for a kind outside the listed cases.
  return "TruncNormError";
}

namespace truncnorm {

// The expressions below are written in the exact evaluation order that seeded
// runs depend on; the build disables FMA contraction for the same reason.

double erf_approx(double t) {
  const double abs_t = std::fabs(t);
  if (abs_t <= 0.5) {
    // Maclaurin series of erf, cut after the t^11 term.
    const double s = t * t;
    const double p =
        -0.3333333333333333 +
        s * (0.1 + s * (-0.023809523809523808 + s * (0.004629629629629629 + s / -1320.0)));
    return (t * 1.1283791670955126) * (1.0 + s * p);
  }
  if (abs_t < 6.0) {
    // Abramowitz and Stegun 7.1.26.
    const double u = 1.0 / (1.0 + 0.3275911 * abs_t);
    const double y =
        u * (0.254829592 +
             u * (-0.284496736 + u * (1.421413741 + u * (-1.453152027 + u * 1.061405429))));
    const double e = y * std::exp(-t * t);
    // The odd symmetry of erf gives the negative half from the same series in |t|.
    return t >= 0.0 ? 1.0 - e : e - 1.0;
  }
  // Saturated; a NaN compares false and so counts as negative.
  return t >= 0.0 ? 1.0 : -1.0;
}

// Φ(z) = (1 + erf(z/√2)) / 2.
double normal_cdf(double z) { return (erf_approx(z * 0.7071067811865476) + 1.0) * 0.5; }

double normal_ppf(double u) {
  // The end probabilities map to the infinities, so the tail formulas never take the log of 0.
  if (u <= 0.0) return -INFINITY;
  if (u >= 1.0) return INFINITY;
  constexpr double a1 = -39.69683028665376, a2 = 220.9460984245205, a3 = -275.9285104469687,
                   a4 = 138.357751867269, a5 = -30.66479806614716, a6 = 2.506628277459239;
  constexpr double b1 = -54.47609879822406, b2 = 161.5858368580409, b3 = -155.6989798598866,
                   b4 = 66.80131188771972, b5 = -13.28068155288572;
  constexpr double c1 = -0.007784894002430293, c2 = -0.3223964580411365,
                   c3 = -2.400758277161838, c4 = -2.549732539343734, c5 = 4.374664141464968,
                   c6 = 2.938163982698783;
  constexpr double d1 = 0.007784695709041462, d2 = 0.3224671290700398, d3 = 2.445134137142996,
                   d4 = 3.754408661907416;
  constexpr double kLow = 0.02425;
  constexpr double kHigh = 1.0 - kLow;
  // Lower tail: a rational function of r = sqrt(-2 log u).
  if (u < kLow) {
    const double r = std::sqrt(-2.0 * std::log(u));
    return (((((c1 * r + c2) * r + c3) * r + c4) * r + c5) * r + c6) /
           ((((d1 * r + d2) * r + d3) * r + d4) * r + 1.0);
  }
  // Central region: a rational function of v = u - 0.5.
  if (u <= kHigh) {
    const double v = u - 0.5;
    const double w = v * v;
    return (((((a1 * w + a2) * w + a3) * w + a4) * w + a5) * w + a6) * v /
           (((((b1 * w + b2) * w + b3) * w + b4) * w + b5) * w + 1.0);
  }
  // The upper tail mirrors the lower one through 1 - u.
  const double r = std::sqrt(-2.0 * std::log(1.0 - u));
  return -(((((c1 * r + c2) * r + c3) * r + c4) * r + c5) * r + c6) /
         ((((d1 * r + d2) * r + d3) * r + d4) * r + 1.0);
}

std::expected<double, TruncNormError> log_diff_cdf(double a, double b) {
  if (a > b) return std::unexpected(TruncNormError::invalid_bounds(a, b));
  const double p = normal_cdf(a);
  const double q = normal_cdf(b);
  // Equal bounds give q = p and so report tiny mass, not invalid bounds.
  if (q <= p) return std::unexpected(TruncNormError::tiny_probability_mass(a, b));
  const double d = q - p;
  const double o = 1.0 - d;
  // Nearly all mass inside: the series of log(1 - o) keeps the digits that
  // log(d) would lose.
  if (o < 0.0005) return o * (o * -0.5) - o;
  // The difference still holds enough digits relative to q to take its log directly.
  if (d > q * 1e-12) return std::log(d);
  // Computes log q + log(1 - p/q) in the log domain, for when q - p is tiny against q.
  if (p != 0.0) return std::log(q) + std::log1p(-std::exp(std::log(p) - std::log(q)));
  return std::log(q);
}

std::expected<double, TruncNormError> rvs(double a, double b, double loc, double scale,
                                          ChaCha12Rng& rng) {
  // A NaN scale fails this test too.
  if (!(std::isfinite(scale) && scale > 0.0)) {
    return std::unexpected(TruncNormError::invalid_scale(scale));
  }
  if (std::isnan(a) || std::isnan(b)) return std::unexpected(TruncNormError::nan_bounds(a, b));
  if (a >= b) return std::unexpected(TruncNormError::invalid_bounds(a, b));
  const double p = normal_cdf(a);
  const double q = normal_cdf(b);
  // Unlike log_diff_cdf, the error carries the two CDF values, not the bounds.
  if (q - p <= 0.0) return std::unexpected(TruncNormError::tiny_probability_mass(p, q));
  const double u = rng.uniform_f64(p, q);
  // The quantile is standardised; loc and scale place the draw on the kernel's axis.
  return loc + scale * normal_ppf(u);
}

}  // namespace truncnorm
}  // namespace volmera
