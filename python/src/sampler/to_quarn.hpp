// ToQuarnSampler: the Sampler interface served by a sampler written in Python
// (an object with before_trial, sample_independent, sample_joint, after_trial
// and support_joint_sampling).
//
//   SharedSampler sampler = std::make_shared<ToQuarnSampler>(PyRef(obj));  // with the interpreter lock
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "py_ref.hpp"
#include "volmera/core/lock.hpp"
#include "volmera/core/sampler.hpp"

namespace volmera::python {

/// The adapter. Every call looks the method up by name and passes new
/// argument objects: a volmera.SamplerContext, a volmera.ToPythonStorage view
/// of the study's storage, and (as the method takes them) the name and a
/// volmera.Distribution, a dict of them, or the state and values. Nothing is
/// cached.
///
/// The object is behind a guard: its methods run one at a time across all
/// threads. Lock order: the storage write lock (sample_independent and
/// sample_joint read the study's attributes for category labels, and release
/// it at once), then the guard, then the interpreter lock. A method that
/// calls back into the same adapter on its thread (asking its own study for
/// a trial) gets a SamplerError instead of waiting for itself.
class ToQuarnSampler final : public Sampler {
 public:
  /// `object` is kept alive as long as the adapter; it is released with the
  /// interpreter lock held (PyRef).
  explicit ToQuarnSampler(PyRef object) : object_(std::move(object)) {}

  Status before_trial(const SamplerContext& context, const SharedStorage& storage) override;
  Result<double> sample_independent(const SamplerContext& context, const SharedStorage& storage,
                                    std::string_view name, const Distribution& distribution) override;
  /// The attribute, when it is exactly a bool; false when it is missing,
  /// raises, is of another type, or the guard cannot be taken.
  bool support_joint_sampling() const override;
  Result<std::map<std::string, double>> sample_joint(const SamplerContext& context, const SharedStorage& storage,
                                                     const SearchSpace& search_space) override;
  Status after_trial(const SamplerContext& context, const SharedStorage& storage,
                     const TrialStateValues& state) override;

 private:
  mutable Mutex<PyRef> object_;
};

}  // namespace volmera::python
