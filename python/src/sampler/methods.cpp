/*
 * Holds the bodies of the sampler methods that every native sampler class shares, parameterised by
 * its SamplerMethods flags. Each body converts `ctx` and its other arguments first and only then
 * consults the flags, so even a method with nothing native to do still rejects malformed input.
 * The storage is extracted after that, and the native call runs inside without_gil. A failed
 * Status or Result becomes a Python exception through raise_failed, or through raise_error when
 * sample_joint is unprefixed.
 */
#include "sampler/methods.hpp"

#include <nanobind/stl/string.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "convert/scalar.hpp"
#include "distribution.hpp"
#include "exception.hpp"
#include "gil.hpp"
#include "sampler/context.hpp"
#include "convert/sampler_storage.hpp"
#include "trial_state.hpp"

namespace volmera::python {
namespace {

// Runs a native sampler operation with the interpreter lock released.
template <class Fn>
auto without_gil(Fn&& fn) {
  // The lock is taken again when `release` leaves scope. All Python objects are converted before
  // this, so `fn` must touch only native values.
  GilRelease release;
  return std::forward<Fn>(fn)();
}

// Labels of categorical distributions are dropped; only the domain goes into the search space.
SearchSpace to_search_space(nb::handle obj, const char* param) {
  SearchSpace space;
  for (auto& [name, distribution] : to_distribution_map(obj, param)) {
    space.emplace(name, std::move(distribution.distribution));
  }
  return space;
}

// The state and values of after_trial as one state: COMPLETE keeps the
// values, every other state drops them.
std::optional<TrialStateValues> to_state_values(TrialState state, std::optional<std::vector<double>> values) {
  // For example, FAIL with values [1.0] gives FAIL alone.
  if (state != TrialState::Complete) return TrialStateValues::of(state);
  // nullopt marks COMPLETE without values; after_trial turns it into a RuntimeError.
  if (!values) return std::nullopt;
  return TrialStateValues::complete(std::move(*values));
}

}  // namespace

void SamplerMethodBodies::before_trial(const SharedSampler& sampler, SamplerMethods methods, nb::handle ctx,
                                       nb::handle storage) {
  const SamplerContext context = sampler_context_from_py(ctx, "ctx");
  // `ctx` is converted before this return, so a disabled before_trial still rejects a bad context.
  if (!methods.native_before_trial) return;
  const SharedStorage handle = extract_storage(storage);
  const Status done = without_gil([&] { return sampler->before_trial(context, handle); });
  if (!done) raise_failed(Failed::CallBeforeTrial, done.error());
}

double SamplerMethodBodies::sample_independent(const SharedSampler& sampler, nb::handle ctx, nb::handle storage,
                                               nb::handle name, nb::handle distribution) {
  const SamplerContext context = sampler_context_from_py(ctx, "ctx");
  const std::string param = to_str(name, "name");
  // The labels a categorical domain carries play no part in sampling.
  const Distribution domain = distribution_from_py(distribution, "distribution").distribution;
  const SharedStorage handle = extract_storage(storage);
  const Result<double> value =
      without_gil([&] { return sampler->sample_independent(context, handle, param, domain); });
  if (!value) raise_failed(Failed::SampleIndependent, value.error());
  return *value;
}

nb::dict SamplerMethodBodies::sample_joint(const SharedSampler& sampler, SamplerMethods methods, nb::handle ctx,
                                           nb::handle storage, nb::handle search_space) {
  const SamplerContext context = sampler_context_from_py(ctx, "ctx");
  const SearchSpace space = to_search_space(search_space, "search_space");
  nb::dict out;
  // The search space is converted first, so bad input raises even when the empty dict is returned.
  if (!methods.native_sample_joint) return out;
  const SharedStorage handle = extract_storage(storage);
  Result<std::map<std::string, double>> values =
      without_gil([&] { return sampler->sample_joint(context, handle, space); });
  if (!values) {
    if (!methods.prefix_sample_joint_error) raise_error(std::move(values).error());
    raise_failed(Failed::SampleJoint, values.error());
  }
  // Each key is built from its pointer and length, so the whole stored name is used.
  for (const auto& [name, value] : *values) out[nb::str(name.data(), name.size())] = nb::float_(value);
  return out;
}

void SamplerMethodBodies::after_trial(const SharedSampler& sampler, SamplerMethods methods, nb::handle ctx,
                                      nb::handle storage, nb::handle state, nb::handle values) {
  using AfterTrial = SamplerMethods::AfterTrial;
  const SamplerContext context = sampler_context_from_py(ctx, "ctx");
  const TrialState trial_state = trial_state_from_py(state, "state");
  std::optional<std::vector<double>> numbers;
  // Values are converted even under ConvertOnly, so a non-numeric list still raises.
  if (!values.is_none()) numbers = to_f64_list(values, "values");
  if (methods.after_trial == AfterTrial::ConvertOnly) return;
  const SharedStorage handle = extract_storage(storage);
  const std::optional<TrialStateValues> told = to_state_values(trial_state, std::move(numbers));
  // This check runs for both CheckOnly and Native, before any native call.
  if (!told) raise_runtime_error("values must be specified when state is COMPLETE");
  if (methods.after_trial == AfterTrial::CheckOnly) return;
  const Status done = without_gil([&] { return sampler->after_trial(context, handle, *told); });
  if (!done) raise_failed(Failed::CallAfterTrial, done.error());
}

}  // namespace volmera::python
