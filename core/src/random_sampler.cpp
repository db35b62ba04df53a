#include "volmera/core/random_sampler.hpp"

#include <algorithm>
#include <cmath>

#include "float_grid.hpp"
#include "volmera/core/float_format.hpp"

namespace volmera {

namespace {

constexpr const char* kErrorFile = "volmera_core/src/sampler";

constexpr double kTwoTo64 = 18446744073709551616.0;

Status domain_error(const Distribution& distribution, std::string_view reason) {
  return VOLMERA_ERROR(ErrorKind::SamplerError,
                       str_cat("Cannot sample from ", distribution.debug_string(), ": ", reason));
}

// The last grid index m of a stepped float domain: the values are low + step * j
// for j in [0, m]. The quotient (high - low) / step is rounded rather than
// floored when high lies on the grid up to rounding, as Distribution::normalize_step
// decides it: so (3.4, 7.6, step 0.7), whose quotient is 5.999999999999999,
// and (0.8, 0.85, step 0.05) still reach their upper bound.
// None when the grid has more than 2^64 points (or the quotient overflows).
std::optional<std::uint64_t> float_grid_last_index(double low, double high, double step) {
  const double quotient = (high - low) / step;
  if (!(quotient < kTwoTo64)) return std::nullopt;
  const double last =
      internal::high_on_float_grid(low, high, step) ? std::round(quotient) : std::floor(quotient);
  if (!(last < kTwoTo64)) return std::nullopt;
  return last <= 0.0 ? 0 : static_cast<std::uint64_t>(last);
}

// A uniform draw in [low, high), also when the width high - low overflows
// (bounds of opposite sign near the ends of the float range): the draw then
// runs over the halved bounds and is doubled, which is exact.
double draw_uniform(ChaCha12Rng& rng, double low, double high) {
  if (std::isfinite(high - low)) return rng.uniform_f64(low, high);
  return 2.0 * rng.uniform_f64(low * 0.5, high * 0.5);
}

// The grid point low + step * j nearest to x in [low, high], for grids too
// fine to count their points in 64 bits or too wide for high - low. Where
// the quotient overflows, the points lie closer than the doubles around x.
double snap_to_float_grid(double x, double low, double step) {
  const double quotient = std::isfinite(x - low) ? (x - low) / step : (x * 0.5 - low * 0.5) / step * 2.0;
  if (!std::isfinite(quotient)) return x;
  const double snapped = low + step * std::round(quotient);
  return std::isfinite(snapped) ? snapped : x;
}

// e raised to a draw in [ln low, ln high). Bounds so close that their
// logarithms coincide (for example two adjacent large doubles) leave nothing
// to draw: the result is low and no output is consumed.
double draw_log_uniform(ChaCha12Rng& rng, double low, double high) {
  const double a = std::log(low);
  const double b = std::log(high);
  if (!(a < b)) return low;
  return std::exp(rng.uniform_f64(a, b));
}

double draw_float(ChaCha12Rng& rng, const Distribution::Float& d) {
  double value = 0.0;
  if (!d.step) {
    value = d.log ? draw_log_uniform(rng, d.low, d.high) : draw_uniform(rng, d.low, d.high);
  } else if (!d.log) {
    if (const std::optional<std::uint64_t> last = float_grid_last_index(d.low, d.high, *d.step)) {
      const std::uint64_t j = rng.uniform_u64(0, *last);
      value = d.low + *d.step * static_cast<double>(j);
    } else {
      // More points than 64 bits count: a uniform draw put on the grid.
      value = snap_to_float_grid(draw_uniform(rng, d.low, d.high), d.low, *d.step);
    }
  } else {
    value = snap_to_float_grid(draw_log_uniform(rng, d.low, d.high), d.low, *d.step);
  }
  // The grid product and the rounding onto a log-scale grid can land outside
  // the bounds; a plain log draw is limited too, as exp(log(x)) need not give
  // x back exactly with every math library.
  return std::clamp(value, d.low, d.high);
}

double draw_int(ChaCha12Rng& rng, const Distribution::Int& d) {
  if (!d.log) {
    // Exact in 128 bits: the range of two 64-bit bounds needs 65.
    const __int128 range = static_cast<__int128>(d.high) - static_cast<__int128>(d.low);
    const __int128 last = std::max<__int128>(range / d.step, 0);
    const std::uint64_t j = rng.uniform_u64(0, static_cast<std::uint64_t>(last));
    const __int128 value = static_cast<__int128>(d.low) + static_cast<__int128>(d.step) * j;
    return static_cast<double>(static_cast<std::int64_t>(value));
  }
  const auto low = static_cast<double>(d.low);
  const auto high = static_cast<double>(d.high);
  const auto step = static_cast<double>(d.step);
  const double x = draw_log_uniform(rng, low, high);
  const double last = std::max(std::floor((high - low) / step), 0.0);
  const double k = std::clamp(std::round((x - low) / step), 0.0, last);
  return std::clamp(step * k + low, low, high);
}

}  // namespace

Status check_sampling_domain(const Distribution& distribution) {
  if (const auto* f = distribution.as_float()) {
    if (!std::isfinite(f->low) || !std::isfinite(f->high)) {
      return domain_error(distribution, "bounds must be finite");
    }
    if (f->low > f->high) return domain_error(distribution, "low is greater than high");
    if (f->log && !(f->low > 0.0)) return domain_error(distribution, "log scale needs low > 0");
    if (f->step) {
      if (!std::isfinite(*f->step) || !(*f->step > 0.0)) {
        return domain_error(distribution, "step must be finite and greater than 0");
      }
    }
    return {};
  }
  if (const auto* i = distribution.as_int()) {
    if (i->step < 1) return domain_error(distribution, "step must be at least 1");
    if (i->low > i->high) return domain_error(distribution, "low is greater than high");
    if (i->log && i->low <= 0) return domain_error(distribution, "log scale needs low > 0");
    return {};
  }
  if (distribution.as_categorical()->cardinality == 0) {
    return domain_error(distribution, "cardinality must be at least 1");
  }
  return {};
}

double draw_from_distribution(ChaCha12Rng& rng, const Distribution& distribution) {
  if (const auto* f = distribution.as_float()) return draw_float(rng, *f);
  if (const auto* i = distribution.as_int()) return draw_int(rng, *i);
  const std::uint64_t cardinality = distribution.as_categorical()->cardinality;
  if (cardinality == 0) broken_invariant("categorical distribution without choices");
  return static_cast<double>(rng.uniform_u64(0, cardinality - 1));
}

RandomSampler::RandomSampler() = default;

RandomSampler::RandomSampler(std::optional<std::uint64_t> seed)
    : rng_(seed ? ChaCha12Rng::seed_from_u64(*seed) : ChaCha12Rng()) {}

RandomSampler::RandomSampler(ChaCha12Rng rng) : rng_(rng) {}

Result<double> RandomSampler::sample_independent(const SamplerContext& /*context*/,
                                                 const SharedStorage& /*storage*/,
                                                 std::string_view /*name*/,
                                                 const Distribution& distribution) {
  // The domain comes first: a reversed Int such as {10, 0, step 1} counts as
  // single-valued and would otherwise answer 10 without complaint.
  VOLMERA_TRY(check_sampling_domain(distribution));
  if (distribution.is_single()) return distribution.single_value();
  auto guard = rng_.lock();
  if (!guard) {
    return VOLMERA_ERROR(ErrorKind::SamplerError,
                         str_cat("Failed to acquire RNG guard: ", guard.error().to_string()));
  }
  return draw_from_distribution(**guard, distribution);
}

Result<std::map<std::string, double>> RandomSampler::sample_joint(const SamplerContext& /*context*/,
                                                                  const SharedStorage& /*storage*/,
                                                                  const SearchSpace& /*search_space*/) {
  broken_invariant("RandomSampler::sample_joint called although joint sampling is not supported");
}

Status RandomSampler::after_trial(const SamplerContext& /*context*/, const SharedStorage& /*storage*/,
                                  const TrialStateValues& /*state*/) {
  return {};
}

}  // namespace volmera
