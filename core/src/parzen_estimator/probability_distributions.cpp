/*
 * Builds the per-parameter kernel sets of a Parzen-style mixture and evaluates and samples it.
 * Each kernel family holds parallel vectors of means and scales. At construction it computes a log
 * normaliser or log mass per kernel, marking a kernel with no density by -inf. Every family
 * answers three calls: log_pdf for one kernel, sample for one kernel, and add_log_pdf, which adds
 * one value's log density into one accumulator slot per kernel and returns false when the value is
 * impossible for all of them. make_numerical_kernels picks the family from a Distribution.
 * MixtureOfProductDistribution orders parameters by name, draws one component per point through an
 * alias table, and combines the per-parameter accumulators with the log weights by log-sum-exp.
 */
#include "volmera/core/parzen_estimator/probability_distributions.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "volmera/core/error.hpp"
#include "volmera/core/distribution.hpp"
#include "volmera/core/float_format.hpp"

// The batch densities are plain element-wise loops; on x86-64 they are also
// compiled for AVX2 and picked at load time. IEEE operations give the same
// results at any vector width, and FMA contraction is off for the whole
// build, so the choice never changes a value. ThreadSanitizer builds leave
// the clones out: their resolver runs while the program is loaded, before the
// sanitizer's runtime is ready, and crashes there.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define VOLMERA_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VOLMERA_VECTOR_CLONES
#endif

namespace volmera {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kExpUnderflow = -745.2;

// A NaN fails both tests, so NaN, zero, negative and infinite scales are all rejected.
bool is_usable_scale(double scale) { return std::isfinite(scale) && scale > 0.0; }

// Reversed bounds and bounds with no mass both come back as -inf, which callers read as a kernel
// with no density.
double log_diff_cdf_or_neg_inf(double a, double b) {
  const auto r = truncnorm::log_diff_cdf(a, b);
  return r ? *r : -kInf;
}

// The log normaliser of a continuous kernel. A scale that is not a positive
// finite number would give an infinite normaliser and NaN densities; such a
// kernel has no density anywhere.
double continuous_log_normalizer(double mean, double scale, double log_scale, double low, double high) {
  if (!is_usable_scale(scale)) return -kInf;
  // a and b are the fit bounds in units of this kernel's scale.
  const double a = (low - mean) / scale;
  const double b = (high - mean) / scale;
  // Both ends where the normal CDF is exactly 0 and 1 (|t| >= 6 in its error
  // function): log_diff_cdf would return -0.0 through its series branch. Most
  // kernels of a large group are that narrow.
  if (a * 0.7071067811865476 <= -6.0 && b * 0.7071067811865476 >= 6.0) {
    return truncnorm::kLogInvSqrt2Pi - log_scale - (-0.0);
  }
  const double log_mass = log_diff_cdf_or_neg_inf(a, b);
  if (log_mass == -kInf) return -kInf;
  // For mean 0, scale 1 and bounds [-1, 1], the mass is about 0.6827 and its log about -0.3817, so
  // the result is about -0.9189 + 0.3817 = -0.537. The normal density plus this value integrates
  // to one over the bounds.
  return truncnorm::kLogInvSqrt2Pi - log_scale - log_mass;
}

// Log normalisers of a set of continuous kernels on [low, high]. Many
// kernels share one bandwidth (the clamp's lower bound), so its log is kept.
std::vector<double> continuous_log_normalizers(const std::vector<double>& means,
                                               const std::vector<double>& scales, std::size_t n,
                                               double low, double high) {
  std::vector<double> out(n);
  // Starting at NaN makes the first comparison false, so the first kernel always gets its own log;
  // a NaN scale likewise never matches and is recomputed each time.
  double last_scale = std::numeric_limits<double>::quiet_NaN();
  double last_log = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double scale = scales[i];
    // Only a change from the previous kernel's scale costs a log; a run of equal scales shares
    // one.
    if (!(scale == last_scale)) {
      last_scale = scale;
      last_log = std::log(scale);
    }
    out[i] = continuous_log_normalizer(means[i], scale, last_log, low, high);
  }
  return out;
}

// alpha and beta arrive already standardised; the scale is only checked, so an unusable scale
// kills the kernel whatever alpha and beta came out as.
double discrete_log_mass(double alpha, double beta, double scale) {
  if (!is_usable_scale(scale)) return -kInf;
  return log_diff_cdf_or_neg_inf(alpha, beta);
}

// Rounds (v - low) / step half away from zero onto the grid, inside [low, high].
double snap_to_grid(double v, double low, double high, double step) {
  // With low 0 and step 0.5, v = 1.3 gives 2.6, which rounds to 3, so 1.5; v = 1.25 gives 2.5,
  // which also rounds to 3. Rounding can step past either end, hence the clamp.
  const double snapped = low + step * std::round((v - low) / step);
  if (snapped < low) return low;
  if (snapped > high) return high;
  return snapped;
}

// Mass of the cell [lo, hi] (standardized) of a grid kernel, relative to its
// mass on [alpha, beta].
double discrete_cell_log_pdf(double lo, double hi, double alpha, double beta, double log_mass) {
  // A cell wholly outside the fit range has no mass; NaN bounds also fail this test.
  if (!(alpha < hi && lo < beta)) return -kInf;
  const double lo2 = std::max(lo, alpha);
  const double hi2 = std::min(hi, beta);
  // The cell is cut to the fit range first, so an end cell given as -inf or +inf reaches only
  // alpha or beta.
  if (!(lo2 < hi2)) return -kInf;
  const double cell = log_diff_cdf_or_neg_inf(lo2, hi2);
  if (cell == -kInf) return -kInf;
  // The log of the cell's share of the kernel's mass; a cell covering all of [alpha, beta] gives
  // about 0.
  return cell - log_mass;
}

// When some kernel is dead, copies of the means and scales in which every
// dead kernel has mean 0 and scale 1: its z is then finite for finite x, and
// c - 0.5 z^2 is -inf without a branch that would keep the loop from being
// vectorised. Left empty when every kernel is alive.
void make_safe(const std::vector<double>& log_normalizers, const std::vector<double>& means,
               const std::vector<double>& scales, std::vector<double>& safe_means,
               std::vector<double>& safe_scales) {
  const std::size_t n = log_normalizers.size();
  // Returning early leaves the safe vectors empty, which add_normal_log_pdf reads as "use means_
  // and scales_ directly".
  if (std::find(log_normalizers.begin(), log_normalizers.end(), -kInf) == log_normalizers.end()) return;
  // Only the first n entries are copied, n being the number of normalisers.
  safe_means.assign(means.begin(), means.begin() + static_cast<std::ptrdiff_t>(n));
  safe_scales.assign(scales.begin(), scales.begin() + static_cast<std::ptrdiff_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    if (log_normalizers[i] == -kInf) {
      safe_means[i] = 0.0;
      safe_scales[i] = 1.0;
    }
  }
}

// NaN fails both comparisons and passes through unchanged.
double clamp_into(double x, double low, double high) {
  if (x < low) return low;
  if (x > high) return high;
  return x;
}

}  // namespace

// ---- ContinuousKernels -------------------------------------------------------

ContinuousKernels::ContinuousKernels(std::vector<double> means, std::vector<double> scales,
                                     double low, double high, double fit_low, double fit_high)
    : means_(std::move(means)), scales_(std::move(scales)), low_(low), high_(high) {
  // The shorter of the two vectors sets the kernel count; extra entries of the other get no
  // normaliser.
  const std::size_t n = std::min(means_.size(), scales_.size());
  // Normalisers use fit_low and fit_high, which the log family passes in log space, while low_ and
  // high_ keep the raw bounds for range checks.
  log_normalizers_ = continuous_log_normalizers(means_, scales_, n, fit_low, fit_high);
  // Must come after the normalisers, since it looks for the -inf entries among them.
  make_safe(log_normalizers_, means_, scales_, safe_means_, safe_scales_);
}

namespace {

// For each kernel this adds c - z^2/2 - shift; a dead kernel has c = -inf, so its slot becomes
// -inf.
VOLMERA_VECTOR_CLONES
void add_normal_log_pdf_n(double y, double shift, const double* mu, const double* sigma, const double* c,
                          double* out, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    const double z = (y - mu[k]) / sigma[k];
    out[k] += (c[k] - 0.5 * z * z) - shift;
  }
}

}  // namespace

void ContinuousKernels::add_normal_log_pdf(double y, double shift, std::span<double> acc) const {
  // The safe copies are taken whenever any kernel is dead, so no division by a bad scale enters
  // the loop.
  const double* mu = safe_means_.empty() ? means_.data() : safe_means_.data();
  const double* sigma = safe_scales_.empty() ? scales_.data() : safe_scales_.data();
  // Writes size() slots of acc, so acc must be at least that long.
  add_normal_log_pdf_n(y, shift, mu, sigma, log_normalizers_.data(), acc.data(), size());
}

// ---- TruncNormDistributions ------------------------------------------------

TruncNormDistributions::TruncNormDistributions(std::vector<double> means,
                                               std::vector<double> scales, double low,
                                               double high)
    : ContinuousKernels(std::move(means), std::move(scales), low, high, low, high) {}

double TruncNormDistributions::log_pdf(std::size_t i, double x) const {
  if (x < low_ || x > high_) return -kInf;
  const double c = log_normalizers_[i];
  // A dead kernel has no density; checking first keeps its bad scale out of the division.
  if (c == -kInf) return -kInf;
  const double z = (x - means_[i]) / scales_[i];
  return c - 0.5 * z * z;
}

std::expected<double, TruncNormError> TruncNormDistributions::sample(std::size_t i,
                                                                     ChaCha12Rng& rng) const {
  const double mu = means_[i];
  const double sigma = scales_[i];
  // The bounds are standardised for this kernel; rvs errors (bad scale, no mass) are passed back
  // to the caller.
  auto y = truncnorm::rvs((low_ - mu) / sigma, (high_ - mu) / sigma, mu, sigma, rng);
  if (!y) return y;
  // Keeps a draw that rounding pushed just past a bound inside [low, high].
  return clamp_into(*y, low_, high_);
}

bool TruncNormDistributions::add_log_pdf(double x, std::span<double> acc) const {
  // false tells the mixture the value is impossible for every component.
  if (x < low_ || x > high_) return false;
  // Subtracting a zero shift changes no value, -inf and -0.0 included.
  add_normal_log_pdf(x, 0.0, acc);
  return true;
}

// ---- TruncLogNormDistributions ---------------------------------------------

TruncLogNormDistributions::TruncLogNormDistributions(std::vector<double> means,
                                                     std::vector<double> scales, double low,
                                                     double high)
    : ContinuousKernels(std::move(means), std::move(scales), low, high, std::log(low),
                        std::log(high)) {}

double TruncLogNormDistributions::log_pdf(std::size_t i, double x) const {
  // x <= 0 is rejected before the log is taken.
  if (x <= 0.0 || x < low_ || x > high_) return -kInf;
  const double c = log_normalizers_[i];
  if (c == -kInf) return -kInf;
  const double lx = std::log(x);
  const double z = (lx - means_[i]) / scales_[i];
  // Subtracting log x is the change of variable from log x to x: the density of x is that of log x
  // divided by x.
  return (c - 0.5 * z * z) - lx;
}

std::expected<double, TruncNormError> TruncLogNormDistributions::sample(std::size_t i,
                                                                        ChaCha12Rng& rng) const {
  const double mu = means_[i];
  const double sigma = scales_[i];
  // The bounds are standardised in log space, where the kernel lives.
  auto y = truncnorm::rvs((std::log(low_) - mu) / sigma, (std::log(high_) - mu) / sigma, mu,
                          sigma, rng);
  if (!y) return y;
  // Back to the raw scale by exp, then clamped like the plain family.
  return clamp_into(std::exp(*y), low_, high_);
}

bool TruncLogNormDistributions::add_log_pdf(double x, std::span<double> acc) const {
  if (x <= 0.0 || x < low_ || x > high_) return false;
  const double lx = std::log(x);
  // Passing log x as the shift applies the same change-of-variable term to every kernel.
  add_normal_log_pdf(lx, lx, acc);
  return true;
}

// ---- GridKernels -------------------------------------------------------------

GridKernels::GridKernels(std::vector<double> means, std::vector<double> scales, double low,
                         double high, double step, double fit_low, double fit_high)
    : means_(std::move(means)), scales_(std::move(scales)), low_(low), high_(high), step_(step) {
  const std::size_t n = std::min(means_.size(), scales_.size());
  alphas_.resize(n);
  betas_.resize(n);
  log_masses_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Each kernel's fit bounds in its own standardised units.
    alphas_[i] = (fit_low - means_[i]) / scales_[i];
    betas_[i] = (fit_high - means_[i]) / scales_[i];
    // discrete_log_mass marks any kernel with an unusable scale dead, whatever alpha and beta came
    // out as.
    log_masses_[i] = discrete_log_mass(alphas_[i], betas_[i], scales_[i]);
  }
}

double GridKernels::cell_log_pdf(std::size_t i, double lo, double hi) const {
  const double log_mass = log_masses_[i];
  // A dead kernel stops here, before its standardised bounds are used.
  if (log_mass == -kInf) return -kInf;
  return discrete_cell_log_pdf(lo, hi, alphas_[i], betas_[i], log_mass);
}

// ---- DiscreteTruncNormDistributions ----------------------------------------

DiscreteTruncNormDistributions::DiscreteTruncNormDistributions(std::vector<double> means,
                                                               std::vector<double> scales,
                                                               double low, double high,
                                                               double step)
    : GridKernels(std::move(means), std::move(scales), low, high, step, low, high) {
  half_steps_.resize(scales_.size());
  // Half a grid step in each kernel's standardised units: step 1 with scale 0.5 gives 1.0.
  for (std::size_t j = 0; j < scales_.size(); ++j) half_steps_[j] = step_ / (scales_[j] * 2.0);
}

double DiscreteTruncNormDistributions::log_pdf_with(std::size_t i, double x, bool at_low,
                                                    bool at_high) const {
  const double z = (x - means_[i]) / scales_[i];
  // The end cells are half cells: the normaliser covers exactly [low, high].
  const double lo = at_low ? -kInf : z - half_steps_[i];
  const double hi = at_high ? kInf : z + half_steps_[i];
  return cell_log_pdf(i, lo, hi);
}

double DiscreteTruncNormDistributions::log_pdf(std::size_t i, double x) const {
  // The end flags compare raw x with the raw bounds, so a value below low also takes the open
  // lower edge.
  return log_pdf_with(i, x, x <= low_, x >= high_);
}

std::expected<double, TruncNormError> DiscreteTruncNormDistributions::sample(
    std::size_t i, ChaCha12Rng& rng) const {
  const double mu = means_[i];
  const double sigma = scales_[i];
  const double half = step_ * 0.5;
  // The draw range is widened by half a step on each side before snapping, so the end grid points
  // gather the draws from beyond the bounds.
  auto y = truncnorm::rvs((low_ - half - mu) / sigma, (high_ + half - mu) / sigma, mu, sigma, rng);
  if (!y) return y;
  // Snapping returns the nearest grid point inside [low, high].
  return snap_to_grid(*y, low_, high_, step_);
}

bool DiscreteTruncNormDistributions::add_log_pdf(double x, std::span<double> acc) const {
  const bool at_low = x <= low_;
  const bool at_high = x >= high_;
  const std::size_t n = size();
  for (std::size_t k = 0; k < n; ++k) {
    // A slot already at -inf stays there; skipping it avoids the erf work for a component already
    // ruled out.
    if (acc[k] == -kInf) continue;
    acc[k] += log_pdf_with(k, x, at_low, at_high);
  }
  // Always true: a value this family cannot take shows up as -inf in each kernel's slot, not as a
  // false return.
  return true;
}

// ---- DiscreteTruncLogNormDistributions -------------------------------------

DiscreteTruncLogNormDistributions::DiscreteTruncLogNormDistributions(std::vector<double> means,
                                                                     std::vector<double> scales,
                                                                     double low, double high,
                                                                     double step)
    : GridKernels(std::move(means), std::move(scales), low, high, step, std::log(low),
                  std::log(high)) {}

double DiscreteTruncLogNormDistributions::log_pdf_with(std::size_t i, double lo_log,
                                                       double hi_log, bool at_low,
                                                       bool at_high) const {
  // lo_log and hi_log are the logs of the cell's edges, standardised here per kernel.
  const double lo = at_low ? -kInf : (lo_log - means_[i]) / scales_[i];
  const double hi = at_high ? kInf : (hi_log - means_[i]) / scales_[i];
  return cell_log_pdf(i, lo, hi);
}

double DiscreteTruncLogNormDistributions::log_pdf(std::size_t i, double x) const {
  if (x <= 0.0) return -kInf;
  const double half = step_ * 0.5;
  // The lower edge is floored at kMinPositive so its log stays finite: x = 1 with step 2 gives an
  // edge of 0, which is floored.
  return log_pdf_with(i, std::log(std::max(x - half, truncnorm::kMinPositive)),
                      std::log(x + half), x <= low_, x >= high_);
}

std::expected<double, TruncNormError> DiscreteTruncLogNormDistributions::sample(
    std::size_t i, ChaCha12Rng& rng) const {
  const double mu = means_[i];
  const double sigma = scales_[i];
  const double half = step_ * 0.5;
  // The same floor keeps the log defined when low - half or high + half is not positive.
  const double a = (std::log(std::max(low_ - half, truncnorm::kMinPositive)) - mu) / sigma;
  const double b = (std::log(std::max(high_ + half, truncnorm::kMinPositive)) - mu) / sigma;
  auto y = truncnorm::rvs(a, b, mu, sigma, rng);
  if (!y) return y;
  // The draw is in log space; exp returns it to the raw scale before snapping.
  return snap_to_grid(std::exp(*y), low_, high_, step_);
}

bool DiscreteTruncLogNormDistributions::add_log_pdf(double x, std::span<double> acc) const {
  if (x <= 0.0) return false;
  const double half = step_ * 0.5;
  // The cell edges depend only on x, so they are computed once and shared by every kernel.
  const double lo_log = std::log(std::max(x - half, truncnorm::kMinPositive));
  const double hi_log = std::log(x + half);
  const bool at_low = x <= low_;
  const bool at_high = x >= high_;
  const std::size_t n = size();
  for (std::size_t k = 0; k < n; ++k) {
    if (acc[k] == -kInf) continue;
    acc[k] += log_pdf_with(k, lo_log, hi_log, at_low, at_high);
  }
  return true;
}

// ---- CategoricalDistributions ----------------------------------------------

CategoricalDistributions::CategoricalDistributions(std::vector<double> rows,
                                                   std::size_t cardinality)
    : rows_(std::move(rows)), cardinality_(cardinality) {
  // rows_ is flat: row k takes entries k*cardinality to (k+1)*cardinality - 1. A zero probability
  // becomes -inf.
  log_rows_.resize(rows_.size());
  for (std::size_t j = 0; j < rows_.size(); ++j) {
    log_rows_[j] = rows_[j] > 0.0 ? std::log(rows_[j]) : -kInf;
  }
}

double CategoricalDistributions::sample(std::size_t i, ChaCha12Rng& rng,
                                        const std::string& param_name) const {
  const std::span<const double> r = row(i);
  double total = 0.0;
  for (double p : r) total += p;
  // A NaN total also fails > 0.
  if (r.empty() || !(total > 0.0)) {
    broken_invariant(
        str_cat("Categorical distribution has non-positive total probability for param ", param_name));
  }
  // The top 53 bits, scaled by 2^-53, give u in [0, 1), never 1.
  const double u = static_cast<double>(rng.next_u64() >> 11) / 9007199254740992.0;  // 2^53
  const double target = total * u;
  double running = 0.0;
  for (std::size_t j = 0; j < r.size(); ++j) {
    running += r[j];
    // This is an inverse CDF over the unnormalised row. For [0.2, 0.3, 0.5] and u = 0.45, the
    // running sum goes 0.2, then 0.5 >= 0.45, so the result is 1.
    if (running >= target) return static_cast<double>(j);
  }
  // Reached only if rounding leaves the running sum just below the target; the last category is
  // returned.
  return static_cast<double>(r.size() - 1);
}

double CategoricalDistributions::log_pdf(std::size_t i, double x) const {
  const std::uint64_t c = saturating_f64_to_u64(x);
  // A value that converts to a category at or past the cardinality has no mass in any row.
  if (c >= cardinality_) return -kInf;
  return log_rows_[i * cardinality_ + c];
}

bool CategoricalDistributions::add_log_pdf(double x, std::span<double> acc) const {
  const std::uint64_t c = saturating_f64_to_u64(x);
  // An out-of-range category is impossible for every component, so the whole point is.
  if (c >= cardinality_) return false;
  const std::size_t n = size();
  for (std::size_t k = 0; k < n; ++k) {
    if (acc[k] == -kInf) continue;
    acc[k] += log_rows_[k * cardinality_ + c];
  }
  return true;
}

Distributions make_numerical_kernels(const Distribution& distribution, std::vector<double> means,
                                     std::vector<double> scales) {
  if (const auto* f = distribution.as_float()) {
    // A float without a step gets continuous kernels; the log flag picks the log-space family.
    if (!f->step) {
      if (f->log) return TruncLogNormDistributions(std::move(means), std::move(scales), f->low, f->high);
      return TruncNormDistributions(std::move(means), std::move(scales), f->low, f->high);
    }
    if (f->log) {
      return DiscreteTruncLogNormDistributions(std::move(means), std::move(scales), f->low, f->high,
                                               *f->step);
    }
    return DiscreteTruncNormDistributions(std::move(means), std::move(scales), f->low, f->high,
                                          *f->step);
  }
  // Integers always get grid kernels, with their step converted to double.
  const auto* i = distribution.as_int();
  // Only float and int distributions reach this point; anything else stops here.
  if (i == nullptr) broken_invariant("numerical kernels asked for a categorical distribution");
  const auto low = static_cast<double>(i->low);
  const auto high = static_cast<double>(i->high);
  const auto step = static_cast<double>(i->step);
  if (i->log) {
    return DiscreteTruncLogNormDistributions(std::move(means), std::move(scales), low, high, step);
  }
  return DiscreteTruncNormDistributions(std::move(means), std::move(scales), low, high, step);
}

std::size_t kernel_count(const Distributions& distributions) {
  // Each family reports its own kernel count.
  return std::visit([](const auto& d) { return d.size(); }, distributions);
}

// ---- MixtureOfProductDistribution ------------------------------------------

namespace {

AliasTable make_alias(const std::vector<double>& weights) {
  auto alias = AliasTable::make(weights);
  // Weights that AliasTable::make rejects stop construction here.
  if (!alias) broken_invariant(std::string(kInvalidWeightsMessage));
  return std::move(*alias);
}

}  // namespace

MixtureOfProductDistribution::MixtureOfProductDistribution(
    std::vector<std::pair<std::string, Distributions>> distributions, std::vector<double> weights)
    : alias_(make_alias(weights)) {
  log_weights_.resize(weights.size());
  double sum = 0.0;
  for (std::size_t k = 0; k < weights.size(); ++k) {
    // A zero weight becomes -inf, so that component never adds to the mixture density.
    log_weights_[k] = weights[k] > 0.0 ? std::log(weights[k]) : -kInf;
    sum += weights[k];
  }
  // The log of the total weight is subtracted in log_pdf, so the weights need not sum to one: [1,
  // 3] gives a log of 4.
  log_weight_sum_ = sum > 0.0 ? std::log(sum) : -kInf;
  // The point layout follows name order; the stable sort keeps parameters with equal names in
  // their given order.
  std::stable_sort(distributions.begin(), distributions.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  names_.reserve(distributions.size());
  distributions_.reserve(distributions.size());
  for (auto& [name, d] : distributions) {
    // Each parameter needs one kernel per component; extra kernels are allowed.
    if (kernel_count(d) < weights.size()) {
      broken_invariant(str_cat("parameter ", name, " has ", kernel_count(d), " kernels for ",
                               weights.size(), " components"));
    }
    names_.push_back(std::move(name));
    distributions_.push_back(std::move(d));
  }
}

std::vector<double> MixtureOfProductDistribution::sample(ChaCha12Rng& rng,
                                                         std::size_t count) const {
  const std::size_t n_params = names_.size();
  // The last component serves as the prior kernel, the one the Scott builder appends after the
  // observations.
  const std::size_t prior = component_count() - 1;
  // Row-major: one row of n_params values per drawn point.
  std::vector<double> points(count * n_params);
  for (std::size_t j = 0; j < count; ++j) {
    // One component is drawn per point and shared by all its parameters.
    const std::size_t k = alias_.sample(rng);
    for (std::size_t p = 0; p < n_params; ++p) {
      double value = std::visit(
          [&](const auto& d) -> double {
            using D = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<D, CategoricalDistributions>) {
              return d.sample(k, rng, names_[p]);
            } else {
              auto drawn = d.sample(k, rng);
              if (drawn) return *drawn;
              // A kernel without mass inside the current bounds (observations
              // recorded under other bounds) must not end the call: the prior
              // kernel, centred in the interval, stands in for it.
              auto from_prior = d.sample(prior, rng);
              if (!from_prior) broken_invariant(from_prior.error().debug_string());
              return *from_prior;
            }
          },
          distributions_[p]);
      points[j * n_params + p] = value;
    }
  }
  return points;
}

double MixtureOfProductDistribution::log_pdf(std::span<const double> point) const {
  // A fresh accumulator per call; log_pdf_many reuses one across points instead.
  std::vector<double> acc;
  return log_pdf_with(point, acc);
}

std::vector<double> MixtureOfProductDistribution::log_pdf_many(std::span<const double> points,
                                                               std::size_t count) const {
  const std::size_t n_params = names_.size();
  std::vector<double> out(count);
  std::vector<double> acc;
  // points is flat and row-major, as sample returns it.
  for (std::size_t j = 0; j < count; ++j) out[j] = log_pdf_with(points.subspan(j * n_params, n_params), acc);
  return out;
}

double MixtureOfProductDistribution::log_pdf_with(std::span<const double> point, std::vector<double>& acc) const {
  const std::size_t n_components = component_count();
  if (n_components == 0) return -kInf;
  // Each parameter adds its log density into these slots, one per component.
  acc.assign(n_components, 0.0);
  for (std::size_t p = 0; p < distributions_.size(); ++p) {
    const bool possible =
        std::visit([&](const auto& d) { return d.add_log_pdf(point[p], acc); }, distributions_[p]);
    // One impossible parameter makes the whole point impossible, and the remaining parameters are
    // not evaluated.
    if (!possible) return -kInf;
  }
  double m = -kInf;
  for (std::size_t k = 0; k < n_components; ++k) {
    // A zero-weight component is forced to -inf whatever its slot holds.
    acc[k] = log_weights_[k] == -kInf ? -kInf : acc[k] + log_weights_[k];
    if (acc[k] > m) m = acc[k];  // NaN never compares greater
  }
  // Every component is ruled out, and taking the log of an empty sum is avoided.
  if (m == -kInf) return -kInf;
  double sum = 0.0;
  for (std::size_t k = 0; k < n_components; ++k) {
    const double d = acc[k] - m;
    // exp is exactly +0 below about -745.13: skipping those terms adds nothing.
    if (d >= kExpUnderflow) sum += std::exp(d);
  }
  // Log-sum-exp: for slots [-1, -2], m = -1, the sum is 1 + e^-1 ≈ 1.368 and its log ≈ 0.313,
  // giving about -0.687 before the log of the total weight is taken off.
  return m + std::log(sum) - log_weight_sum_;
}

}  // namespace volmera
