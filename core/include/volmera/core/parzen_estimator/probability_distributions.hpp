// The one-dimensional kernel sets of the Parzen estimator (continuous,
// log-scale, discrete and discrete log-scale truncated normals, and
// categorical rows) and the product mixture that combines them.
//
// A kernel set holds one kernel per observation plus the prior; all kernels of
// a set share the distribution's own interval (and step). Normalisers are
// computed once at construction, so a log-density costs O(1) per kernel.
//
//   TruncNormDistributions set({0.2, 0.5}, {0.3, 1.0}, /*low=*/0.0, /*high=*/1.0);
//   double lp = set.log_pdf(0, 0.25);
//   auto x = set.sample(1, rng);  // TruncNormError when the kernel has no mass
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "volmera/core/distribution.hpp"
#include "volmera/core/parzen_estimator/truncnorm.hpp"
#include "volmera/core/rng.hpp"

namespace volmera {

/// What the two continuous sets share: one normal kernel per position with a
/// log normaliser precomputed on the fitted interval.
class ContinuousKernels {
 public:
  std::size_t size() const { return log_normalizers_.size(); }
  const std::vector<double>& means() const { return means_; }
  const std::vector<double>& scales() const { return scales_; }
  const std::vector<double>& log_normalizers() const { return log_normalizers_; }
  double low() const { return low_; }
  double high() const { return high_; }

 protected:
  /// Never fails: a kernel without representable mass on [fit_low, fit_high]
  /// (or with a scale that is not a positive finite number) gets the
  /// normaliser -inf and density 0.
  ContinuousKernels(std::vector<double> means, std::vector<double> scales, double low, double high,
                    double fit_low, double fit_high);

  /// Adds c_k - 0.5 z_k^2 - shift to acc[k] for every kernel, z_k = (y - mu_k) / sigma_k.
  void add_normal_log_pdf(double y, double shift, std::span<double> acc) const;

  std::vector<double> means_;
  std::vector<double> scales_;
  std::vector<double> log_normalizers_;
  // When some kernel is dead (normaliser -inf), the means and scales with
  // those kernels set to 0 and 1, so that the batch density needs no branch:
  // -inf - 0.5 z^2 stays -inf. Empty when every kernel is alive.
  std::vector<double> safe_means_;
  std::vector<double> safe_scales_;
  double low_;
  double high_;
};

/// Normal kernels truncated to [low, high].
class TruncNormDistributions final : public ContinuousKernels {
 public:
  TruncNormDistributions(std::vector<double> means, std::vector<double> scales, double low,
                         double high);

  double log_pdf(std::size_t i, double x) const;
  /// Clamped into [low, high]: the inverse CDF's approximation error could
  /// otherwise leave the domain.
  std::expected<double, TruncNormError> sample(std::size_t i, ChaCha12Rng& rng) const;
  /// Adds log_pdf(k, x) to acc[k] for every kernel; false when x lies outside
  /// the interval (density 0 under every kernel), leaving acc unchanged.
  bool add_log_pdf(double x, std::span<double> acc) const;
};

/// Normal kernels on log x, truncated to [log low, log high]; means and scales
/// are on the log scale, low and high are not.
class TruncLogNormDistributions final : public ContinuousKernels {
 public:
  TruncLogNormDistributions(std::vector<double> means, std::vector<double> scales, double low,
                            double high);

  double log_pdf(std::size_t i, double x) const;
  std::expected<double, TruncNormError> sample(std::size_t i, ChaCha12Rng& rng) const;
  bool add_log_pdf(double x, std::span<double> acc) const;
};

/// What the two grid sets share: per kernel the standardized ends of the
/// fitted interval and the log of the kernel's mass between them.
class GridKernels {
 public:
  std::size_t size() const { return log_masses_.size(); }
  const std::vector<double>& means() const { return means_; }
  const std::vector<double>& scales() const { return scales_; }
  const std::vector<double>& log_masses() const { return log_masses_; }
  double low() const { return low_; }
  double high() const { return high_; }
  double step() const { return step_; }

 protected:
  GridKernels(std::vector<double> means, std::vector<double> scales, double low, double high,
              double step, double fit_low, double fit_high);

  /// The mass of the standardized cell [lo, hi] under kernel i relative to
  /// its mass on the interval; -inf for a kernel without mass.
  double cell_log_pdf(std::size_t i, double lo, double hi) const;

  std::vector<double> means_;
  std::vector<double> scales_;
  std::vector<double> alphas_;      // standardized low per kernel
  std::vector<double> betas_;       // standardized high per kernel
  std::vector<double> log_masses_;  // log mass on [low, high], -inf when none
  double low_;
  double high_;
  double step_;
};

/// Normal kernels over the grid low, low + step, ..., high: the mass of a grid
/// value is the kernel's mass on its cell (half cells at the ends), divided by
/// the kernel's mass on [low, high].
class DiscreteTruncNormDistributions final : public GridKernels {
 public:
  DiscreteTruncNormDistributions(std::vector<double> means, std::vector<double> scales,
                                 double low, double high, double step);

  double log_pdf(std::size_t i, double x) const;
  /// A grid value in [low, high]; drawn from the interval widened by half a
  /// step on each side.
  std::expected<double, TruncNormError> sample(std::size_t i, ChaCha12Rng& rng) const;
  /// Adds log_pdf(k, x) to acc[k] for every kernel whose acc[k] is not
  /// already -inf. Always true.
  bool add_log_pdf(double x, std::span<double> acc) const;

 private:
  double log_pdf_with(std::size_t i, double x, bool at_low, bool at_high) const;

  std::vector<double> half_steps_;  // standardized half step, one per scale
};

/// The grid kernels of DiscreteTruncNormDistributions on the log scale.
class DiscreteTruncLogNormDistributions final : public GridKernels {
 public:
  DiscreteTruncLogNormDistributions(std::vector<double> means, std::vector<double> scales,
                                    double low, double high, double step);

  double log_pdf(std::size_t i, double x) const;
  std::expected<double, TruncNormError> sample(std::size_t i, ChaCha12Rng& rng) const;
  /// As DiscreteTruncNormDistributions; false for x <= 0.
  bool add_log_pdf(double x, std::span<double> acc) const;

 private:
  double log_pdf_with(std::size_t i, double lo_log, double hi_log, bool at_low,
                      bool at_high) const;
};

/// One probability row of `cardinality` entries per kernel.
class CategoricalDistributions {
 public:
  /// `rows` holds size() rows of `cardinality` entries, row after row.
  CategoricalDistributions(std::vector<double> rows, std::size_t cardinality);

  std::size_t size() const { return cardinality_ == 0 ? 0 : rows_.size() / cardinality_; }
  std::size_t cardinality() const { return cardinality_; }
  std::span<const double> row(std::size_t i) const {
    return std::span<const double>(rows_).subspan(i * cardinality_, cardinality_);
  }

  /// A choice index drawn from row i by one 64-bit output; a row whose total
  /// is not positive is a broken invariant naming `param_name`.
  double sample(std::size_t i, ChaCha12Rng& rng, const std::string& param_name) const;
  /// log row[i][x]; -inf for a zero entry or an index at or above the cardinality.
  double log_pdf(std::size_t i, double x) const;
  /// Adds log row[k][x] to acc[k] (skipping -inf entries); false when the
  /// index is at or above the cardinality.
  bool add_log_pdf(double x, std::span<double> acc) const;

 private:
  std::vector<double> rows_;
  std::vector<double> log_rows_;  // log of each entry, -inf for zero entries
  std::size_t cardinality_;
};

/// The kernels of one parameter.
using Distributions =
    std::variant<TruncNormDistributions, TruncLogNormDistributions, DiscreteTruncNormDistributions,
                 DiscreteTruncLogNormDistributions, CategoricalDistributions>;

/// The kernel set a float or integer distribution gets: continuous for a
/// float without step, grid kernels otherwise, log-scaled when it is. Built
/// on the distribution's own low, high and step; `means` and `scales` are on
/// the log scale for log-scaled distributions.
[[nodiscard]] Distributions make_numerical_kernels(const Distribution& distribution,
                                                   std::vector<double> means,
                                                   std::vector<double> scales);

/// Number of kernels in any of the sets.
std::size_t kernel_count(const Distributions& distributions);

/// A mixture of K components; component k is the product over parameters of
/// kernel k of each parameter's set.
///
/// Invariant: every set holds at least K kernels; parameters are kept sorted
/// by name. Immutable once built.
class MixtureOfProductDistribution {
 public:
  /// Broken invariant "weights must be non-empty and non-negative" for an
  /// unusable weight list (empty, negative, NaN, too large, all zero).
  MixtureOfProductDistribution(std::vector<std::pair<std::string, Distributions>> distributions,
                               std::vector<double> weights);

  std::size_t component_count() const { return log_weights_.size(); }
  /// Parameter names in ascending byte order.
  const std::vector<std::string>& names() const { return names_; }
  const std::vector<Distributions>& distributions() const { return distributions_; }
  const std::vector<double>& log_weights() const { return log_weights_; }
  double log_weight_sum() const { return log_weight_sum_; }

  /// `count` points, each one value per name in names() order, point after
  /// point. Draws per point: one component, then one per parameter.
  std::vector<double> sample(ChaCha12Rng& rng, std::size_t count) const;
  /// Log density of one point given in names() order.
  double log_pdf(std::span<const double> point) const;
  /// Log densities of `count` points stored point after point, as from
  /// sample(); the same values as log_pdf, with one scratch buffer.
  std::vector<double> log_pdf_many(std::span<const double> points, std::size_t count) const;

 private:
  std::vector<std::string> names_;
  std::vector<Distributions> distributions_;
  std::vector<double> log_weights_;
  /// log_pdf with `acc` as scratch (resized to the component count).
  double log_pdf_with(std::span<const double> point, std::vector<double>& acc) const;

  AliasTable alias_;
  double log_weight_sum_;
};

}  // namespace volmera
