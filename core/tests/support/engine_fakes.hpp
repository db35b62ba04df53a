// Test doubles for the study engine: a sampler whose answers the test scripts,
// a queue that can be told to fail, and a storage decorator with a hook before
// each operation (to inject errors or poison locks at a chosen step).
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "volmera/core/error.hpp"
#include "volmera/core/in_memory_storage.hpp"
#include "volmera/core/lock.hpp"
#include "volmera/core/sampler.hpp"
#include "volmera/core/storage.hpp"
#include "volmera/core/trial_queue.hpp"

namespace volmera::testing {

inline constexpr const char* kErrorFile = "volmera_core/tests/support/engine_fakes";

/// Marks `lock` poisoned the way a broken invariant would: an exception
/// unwinds through one of its guards.
template <class T>
void poison(RwLock<T>& lock) {
  // The guard is destroyed while the exception unwinds, which marks the lock poisoned. The catch
  // then swallows the exception, so the caller is left only with the poisoned lock.
  try {
    auto guard = lock.write();
    throw std::runtime_error("broken invariant");
  } catch (const std::runtime_error&) {
  }
}

/// A sampler whose answers come from functions the test sets. Records every
/// call. Thread-safe.
class ScriptedSampler : public Sampler {
 public:
  using Independent = std::function<Result<double>(std::string_view name, const Distribution& distribution)>;
  using Joint = std::function<Result<std::map<std::string, double>>(const SearchSpace& space)>;

  // A null function is replaced by the default below. independent_ is therefore never empty
  // afterwards, and sample_independent can call it without a check.
  explicit ScriptedSampler(Independent independent = nullptr) : independent_(std::move(independent)) {
    if (!independent_) {
      // The lowest value of each domain: predictable and always contained.
      independent_ = [](std::string_view, const Distribution& d) -> Result<double> {
        // Float domains yield low, so F(0.5, 2) samples 0.5. Integer domains yield low as a
        // double. Any other domain, such as a categorical, yields 0.
        if (const auto* f = d.as_float()) return f->low;
        if (const auto* i = d.as_int()) return static_cast<double>(i->low);
        return 0.0;
      };
    }
  }

  // While no joint function is set, support_joint_sampling reports false. Setting one makes it
  // report true.
  void set_joint(Joint joint) {
    std::lock_guard lock(mutex_);
    joint_ = std::move(joint);
  }
  // While set, every before_trial returns a copy of this error; passing std::nullopt clears it.
  // after_trial has the same arrangement through set_after_trial_error.
  void set_before_trial_error(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    before_error_ = std::move(error);
  }
  void set_after_trial_error(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    after_error_ = std::move(error);
  }

  // The context is recorded before the error check, so calls that fail still appear in
  // before_contexts.
  Status before_trial(const SamplerContext& context, const SharedStorage&) override {
    std::lock_guard lock(mutex_);
    before_contexts_.push_back(context);
    if (before_error_) return std::unexpected(*before_error_);
    return {};
  }
  // A failed try_write means a guard on the storage was already held. This is recorded rather than
  // returned, so the test can assert on it later. Any guard try_write does return is a temporary,
  // released at the end of that statement.
  Result<double> sample_independent(const SamplerContext& context, const SharedStorage& storage,
                                    std::string_view name, const Distribution& distribution) override {
    // The engine must not hold the storage lock while the sampler runs.
    if (!storage->try_write().has_value()) locked_during_call_ = true;
    // The function is copied under the mutex and called after the mutex is released. A scripted
    // function can then call back into this sampler, for example set_joint, without deadlocking,
    // and concurrent calls do not serialize on the script.
    Independent independent;
    {
      std::lock_guard lock(mutex_);
      independent_calls_.emplace_back(std::string(name), distribution);
      independent_contexts_.push_back(context);
      independent = independent_;
    }
    return independent(name, distribution);
  }
  bool support_joint_sampling() const override {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(joint_);
  }
  // If no joint function was set, the empty copy is invoked anyway, and std::function throws
  // std::bad_function_call.
  Result<std::map<std::string, double>> sample_joint(const SamplerContext&, const SharedStorage& storage,
                                                     const SearchSpace& space) override {
    if (!storage->try_write().has_value()) locked_during_call_ = true;
    Joint joint;
    {
      std::lock_guard lock(mutex_);
      // The requested space is recorded before the joint function runs, so it appears in
      // joint_spaces even when that function returns an error.
      joint_spaces_.push_back(space);
      joint = joint_;
    }
    return joint(space);
  }
  Status after_trial(const SamplerContext& context, const SharedStorage& storage,
                     const TrialStateValues& state) override {
    // The lock check runs before the mutex is taken. Recording and the error check then happen
    // under one lock, so after_calls keeps the order in which the calls took the mutex.
    if (!storage->try_write().has_value()) locked_during_call_ = true;
    std::lock_guard lock(mutex_);
    after_calls_.emplace_back(context, state);
    if (after_error_) return std::unexpected(*after_error_);
    return {};
  }

  // Each accessor returns a copy taken under the mutex. A test can read it while engine threads
  // are still calling the sampler.
  std::vector<std::pair<std::string, Distribution>> independent_calls() const {
    std::lock_guard lock(mutex_);
    return independent_calls_;
  }
  std::vector<SamplerContext> before_contexts() const {
    std::lock_guard lock(mutex_);
    return before_contexts_;
  }
  std::vector<SearchSpace> joint_spaces() const {
    std::lock_guard lock(mutex_);
    return joint_spaces_;
  }
  std::vector<std::pair<SamplerContext, TrialStateValues>> after_calls() const {
    std::lock_guard lock(mutex_);
    return after_calls_;
  }
  /// Whether some call found the storage lock already held (only meaningful
  /// in single-threaded tests).
  bool locked_during_call() const { return locked_during_call_; }

 private:
  // Guards every field below except locked_during_call_. That flag is atomic because each sampling
  // call sets it before taking the mutex.
  mutable std::mutex mutex_;
  Independent independent_;
  Joint joint_;
  std::optional<Error> before_error_;
  std::optional<Error> after_error_;
  std::vector<std::pair<std::string, Distribution>> independent_calls_;
  std::vector<SamplerContext> independent_contexts_;
  std::vector<SearchSpace> joint_spaces_;
  std::vector<SamplerContext> before_contexts_;
  std::vector<std::pair<SamplerContext, TrialStateValues>> after_calls_;
  std::atomic<bool> locked_during_call_{false};
};

/// A FIFO queue whose operations can be made to fail.
class ScriptedQueue : public TrialQueue {
 public:
  Status enqueue(TrialId trial_id) override {
    // The counter rises on every call, failed or not. With fail_enqueue_after(2), the first two
    // enqueue calls succeed and every later one returns StorageError without storing the id.
    if (enqueue_calls_++ >= fail_enqueue_after_) {
      return VOLMERA_ERROR(ErrorKind::StorageError, "queue is full");
    }
    ids_.push_back(trial_id);
    return {};
  }
  Result<TrialId> dequeue() override {
    // A set dequeue error is checked before emptiness. It is returned even when ids are queued,
    // and nothing is removed.
    if (dequeue_error_) return std::unexpected(*dequeue_error_);
    // An empty queue reports TrialQueueEmpty with an empty message.
    if (ids_.empty()) return VOLMERA_ERROR(ErrorKind::TrialQueueEmpty, "");
    const TrialId id = ids_.front();
    ids_.pop_front();
    return id;
  }

  /// Enqueue calls after the first `n` fail.
  void fail_enqueue_after(int n) { fail_enqueue_after_ = n; }
  void set_dequeue_error(std::optional<Error> error) { dequeue_error_ = std::move(error); }
  // Live view of the pending ids in FIFO order; the front is what the next dequeue returns.
  const std::deque<TrialId>& ids() const { return ids_; }

 private:
  std::deque<TrialId> ids_;
  int enqueue_calls_ = 0;
  // 2^30 (1073741824) calls, so by default enqueue fails only after that many calls.
  int fail_enqueue_after_ = 1 << 30;
  std::optional<Error> dequeue_error_;
};

/// An InMemoryStorage behind a hook called with the operation's name before
/// each operation; a returned error replaces the operation's result.
class HookedStorage : public Storage {
 public:
  using Hook = std::function<std::optional<Error>(std::string_view operation)>;

  // apply_discard is passed straight to the wrapped InMemoryStorage.
  explicit HookedStorage(bool apply_discard = false) : inner_(apply_discard) {}
  void set_hook(Hook hook) { hook_ = std::move(hook); }
  // Calls made through this reference skip the hook. A test can set up or inspect state without
  // triggering injected errors.
  InMemoryStorage& inner() { return inner_; }

  // name and directions are moved only inside the lambda, after the hook has passed. When the hook
  // injects an error, they are dropped with the call.
  Result<const PersistedStudy*> create_new_study(std::string name, std::vector<Direction> directions) override {
    return call("create_new_study", [&] { return inner_.create_new_study(std::move(name), std::move(directions)); });
  }
  Status delete_study(StudyId id) override {
    return call("delete_study", [&] { return inner_.delete_study(id); });
  }
  Result<const PersistedTrial*> create_new_trial(StudyId id) override {
    return call("create_new_trial", [&] { return inner_.create_new_trial(id); });
  }
  Result<const PersistedTrial*> create_new_trial_from_template(StudyId id, const PersistedTrial& t) override {
    return call("create_new_trial_from_template", [&] { return inner_.create_new_trial_from_template(id, t); });
  }
  Status set_trial_param(TrialId id, std::string_view name, const Distribution& d, double v) override {
    return call("set_trial_param", [&] { return inner_.set_trial_param(id, name, d, v); });
  }
  Status set_trial_state_values(TrialId id, TrialStateValues state) override {
    return call("set_trial_state_values", [&] { return inner_.set_trial_state_values(id, std::move(state)); });
  }
  Status set_trial_intermediate_values(TrialId id, const std::map<std::uint32_t, double>& values) override {
    return call("set_trial_intermediate_values", [&] { return inner_.set_trial_intermediate_values(id, values); });
  }
  Result<std::vector<const PersistedStudy*>> get_studies() override {
    return call("get_studies", [&] { return inner_.get_studies(); });
  }
  Result<const PersistedStudy*> get_study(StudyId id) override {
    return call("get_study", [&] { return inner_.get_study(id); });
  }
  Result<std::string> get_study_attr(StudyId id, AttrKey key) override {
    return call("get_study_attr", [&] { return inner_.get_study_attr(id, key); });
  }
  Result<TrialSlots> get_trials(StudyId id) override {
    return call("get_trials", [&] { return inner_.get_trials(id); });
  }
  Result<const PersistedTrial*> get_trial(TrialId id) override {
    return call("get_trial", [&] { return inner_.get_trial(id); });
  }
  // get_cached_trial and may_omit_trials are const and do not go through call. The hook never sees
  // them, so no injected error can replace their results.
  Result<const PersistedTrial*> get_cached_trial(TrialId id) const override { return inner_.get_cached_trial(id); }
  Result<TrialNumber> get_trial_number_from_id(TrialId id) override {
    return call("get_trial_number_from_id", [&] { return inner_.get_trial_number_from_id(id); });
  }
  Status set_category_labels(StudyId id, std::string_view name, std::vector<CategoryLabel> labels) override {
    return call("set_category_labels", [&] { return inner_.set_category_labels(id, name, std::move(labels)); });
  }
  Result<std::optional<std::vector<CategoryLabel>>> get_category_labels(StudyId id, std::string_view name,
                                                                        std::uint64_t n) override {
    return call("get_category_labels", [&] { return inner_.get_category_labels(id, name, n); });
  }
  Result<TrialId> get_trial_id_from_study_id_trial_number(StudyId id, TrialNumber number) override {
    return call("get_trial_id_from_study_id_trial_number",
                [&] { return inner_.get_trial_id_from_study_id_trial_number(id, number); });
  }
  Status set_study_attrs(StudyId id, AttrMap attrs, bool no_overwrite) override {
    return call("set_study_attrs", [&] { return inner_.set_study_attrs(id, std::move(attrs), no_overwrite); });
  }
  Status set_trial_attrs(TrialId id, AttrMap attrs, bool no_overwrite) override {
    return call("set_trial_attrs", [&] { return inner_.set_trial_attrs(id, std::move(attrs), no_overwrite); });
  }
  Result<SearchSpace> get_joint_search_space(StudyId id) override {
    return call("get_joint_search_space", [&] { return inner_.get_joint_search_space(id); });
  }
  Result<std::uint32_t> get_n_trials(StudyId id, const std::optional<std::vector<TrialState>>& states) override {
    return call("get_n_trials", [&] { return inner_.get_n_trials(id, states); });
  }
  Status discard_trials(const std::vector<TrialId>& ids) override {
    return call("discard_trials", [&] { return inner_.discard_trials(ids); });
  }
  bool may_omit_trials() const override { return inner_.may_omit_trials(); }

 private:
  // The hook runs first with the operation name. A returned error is wrapped in std::unexpected
  // and converted to f's result type, and f is not called, so the inner storage is left untouched.
  // With no hook set, every call goes straight to f.
  template <class F>
  auto call(std::string_view operation, F&& f) -> decltype(f()) {
    if (hook_) {
      if (auto error = hook_(operation)) return std::unexpected(std::move(*error));
    }
    return f();
  }

  InMemoryStorage inner_;
  // Empty by default, meaning no operation is intercepted.
  Hook hook_;
};

}  // namespace volmera::testing
