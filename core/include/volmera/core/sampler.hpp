// The Sampler interface: proposes parameter values.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "volmera/core/distribution.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/record.hpp"
#include "volmera/core/storage.hpp"
#include "volmera/core/trial_state.hpp"

namespace volmera {

/// Describes the trial being sampled; built by the engine for each call.
struct SamplerContext {
  std::vector<Direction> directions;
  StudyId study_id = 0;
  TrialNumber trial_number = 0;
  TrialId trial_id = 0;
};

/// A sampler. Called from several threads at once without an outer lock: it
/// guards its own state. The engine holds no storage lock during any call;
/// the sampler locks the storage handle it is given.
class Sampler {
 public:
  virtual ~Sampler() = default;

  /// Runs once per trial in ask, after the trial is RUNNING.
  virtual Status before_trial(const SamplerContext&, const SharedStorage&) { return {}; }
  /// A value inside `distribution` for one parameter.
  virtual Result<double> sample_independent(const SamplerContext& context, const SharedStorage& storage,
                                            std::string_view name, const Distribution& distribution) = 0;
  virtual bool support_joint_sampling() const = 0;
  /// Values for the joint search space; names outside it are ignored.
  virtual Result<std::map<std::string, double>> sample_joint(const SamplerContext& context,
                                                             const SharedStorage& storage,
                                                             const SearchSpace& search_space) = 0;
  /// Runs in tell before the state is stored.
  virtual Status after_trial(const SamplerContext& context, const SharedStorage& storage,
                             const TrialStateValues& state) = 0;
};

using SharedSampler = std::shared_ptr<Sampler>;

}  // namespace volmera
