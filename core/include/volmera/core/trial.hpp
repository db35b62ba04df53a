// Trial: the handle of one running trial, through which an objective obtains
// parameter values, sets user attributes and records constraint values.
//
//   VOLMERA_ASSIGN_OR_RETURN(Trial trial, study.ask());
//   VOLMERA_ASSIGN_OR_RETURN(double x, trial.suggest("x", Distribution::make_float(0.0, 1.0)));
//   VOLMERA_ASSIGN_OR_RETURN(const CategoryLabel* kernel,
//                            trial.suggest_categorical_enum("kernel", labels));
//   VOLMERA_TRY(study.tell(trial.number(), TrialStateValues::complete({x * x})));
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "volmera/core/attr.hpp"
#include "volmera/core/distribution.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/record.hpp"
#include "volmera/core/sampler.hpp"
#include "volmera/core/storage.hpp"
#include "volmera/core/trial_state.hpp"

namespace volmera {

/// A value drawn by the sampler's joint sampling, with the distribution of the
/// joint search space it was drawn from.
struct RelativeParam {
  Distribution distribution;
  double value;
  friend bool operator==(const RelativeParam&, const RelativeParam&) = default;
};

using RelativeParams = std::map<std::string, RelativeParam, std::less<>>;
/// Fixed values of a queued trial, by parameter name.
using FixedParams = std::map<std::string, CategoryLabel, std::less<>>;

/// The one rule for a categorical parameter's labels, under the caller's
/// storage lock: stores `labels` as the study's labels of `name` unless
/// labels of `name` are stored already (Storage::set_category_labels), and
/// answers whether the study then holds exactly these choices (compared with
/// labels_same_choices, a longer or shorter stored list being other
/// choices). Storage errors other than the refused overwrite are returned.
[[nodiscard]] Result<bool> store_category_labels(Storage& storage, StudyId study_id, std::string_view name,
                                                 const std::vector<CategoryLabel>& labels);

/// The handle of one RUNNING trial, made by Study::ask.
///
/// It holds no lock of its own: each storage step takes the write lock of the
/// study's SharedStorage and releases it before the next step, and the sampler
/// is always called with no lock held. Other threads may therefore change the
/// storage between two steps of one call. `relative_params` and
/// `fixed_params` never change after construction; `user_attrs` only grows.
/// The const operations may run from several threads at once; the user
/// attribute setters need exclusive access to the handle.
class Trial {
 public:
  Trial(TrialId trial_id, StudyId study_id, TrialNumber number, std::optional<std::string> datetime_start,
        std::optional<std::string> datetime_complete, std::vector<Direction> directions,
        SharedStorage storage, SharedSampler sampler, RelativeParams relative_params,
        FixedParams fixed_params);

  /// The internal value of parameter `name`, recorded in the storage with the
  /// step-normalised distribution. A name the trial already holds with an
  /// equal distribution gives the stored value again, without a draw or a
  /// write. Otherwise the value comes from, in this order: the
  /// fixed value of a queued trial when it lies in the domain (a categorical
  /// one when its label is among the study's stored labels, compared with
  /// CategoryLabel::same_choice so that NaN finds NaN); the jointly
  /// sampled value when its distribution equals the requested one; the
  /// sampler's sample_independent. A value from the sampler outside the
  /// distribution (or NaN) is refused with SamplerError and nothing is stored.
  [[nodiscard]] Result<double> suggest(std::string_view name, const Distribution& distribution) const;

  /// Suggests an index for Categorical {labels.size()} and returns the label at
  /// that index: a non-null pointer into `labels`. The labels are stored as the
  /// study's "category_labels:" attributes the first time the parameter is
  /// seen; a later call whose labels differ from the stored ones fails with
  /// IncompatibleDistribution before anything is written, so earlier trials
  /// are never relabelled.
  [[nodiscard]] Result<const CategoryLabel*> suggest_categorical_enum(
      std::string_view name, const std::vector<CategoryLabel>& labels) const;
  /// The result would point into a temporary.
  Result<const CategoryLabel*> suggest_categorical_enum(std::string_view name,
                                                        std::vector<CategoryLabel>&& labels) const = delete;

  /// Stores a user attribute on the trial; on success it also enters the local
  /// cache returned by get_user_attrs.
  [[nodiscard]] Status set_user_attr(std::string_view key, std::string value);
  /// Stores all pairs in one storage call; the cache changes only on success.
  [[nodiscard]] Status set_user_attrs(const std::map<std::string, std::string>& attrs);
  /// The user attributes set through this handle (not those the stored trial
  /// already had). No storage access.
  std::map<std::string, std::string> get_user_attrs() const { return user_attrs_; }

  /// Stores each value as the system attribute "constraints:<name>". A NaN
  /// value fails before anything is written. When any of the names already
  /// has a constraint on the trial, a warning goes to standard error and none
  /// of the given constraints is stored (not even the new ones); that is no
  /// error.
  [[nodiscard]] Status set_constraints(const std::map<std::string, double>& constraints) const;

  TrialId trial_id() const { return trial_id_; }
  StudyId study_id() const { return study_id_; }
  TrialNumber number() const { return number_; }
  /// Copied from the stored trial when the handle was made.
  const std::optional<std::string>& datetime_start() const { return datetime_start_; }
  const std::optional<std::string>& datetime_complete() const { return datetime_complete_; }
  const std::vector<Direction>& directions() const { return directions_; }
  const SharedStorage& storage() const { return storage_; }
  const SharedSampler& sampler() const { return sampler_; }
  const RelativeParams& relative_params() const { return relative_params_; }
  const FixedParams& fixed_params() const { return fixed_params_; }

 private:
  /// The fixed value of `name` if it fits `distribution` (already normalised).
  Result<std::optional<double>> fixed_value(std::string_view name, const Distribution& distribution) const;
  SamplerContext sampler_context() const;

  std::optional<std::string> datetime_start_;
  std::optional<std::string> datetime_complete_;
  std::vector<Direction> directions_;
  SharedStorage storage_;
  SharedSampler sampler_;
  RelativeParams relative_params_;
  FixedParams fixed_params_;
  std::map<std::string, std::string> user_attrs_;
  TrialId trial_id_;
  StudyId study_id_;
  TrialNumber number_;
};

}  // namespace volmera
