// The Python classes over the native samplers (volmera.TPESampler,
// volmera.NSGAIISampler, volmera.RandomSampler), the methods they share, and
// the lookup from a Python sampler object to the SharedSampler it holds, used
// by argument resolution.
//
//   if (std::optional<SharedSampler> sampler = shared_sampler_of(arg)) ...
//   def_sampler_methods<PyRandomSampler, kRandomSamplerMethods>(cls);
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "volmera/core/random_sampler.hpp"
#include "volmera/core/sampler.hpp"
#include "volmera/core/storage.hpp"
#include "volmera/sampler/nsgaii_sampler.hpp"
#include "volmera/sampler/tpe_sampler.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// The binding type behind volmera.TPESampler. The handle never changes; a
/// study made with the object shares the sampler, its generator and caches.
struct PyTpeSampler {
  std::shared_ptr<TpeSampler> sampler;
};

/// The binding type behind volmera.NSGAIISampler.
struct PyNSGAIISampler {
  std::shared_ptr<NSGAIISampler> sampler;
};

/// The binding type behind volmera.RandomSampler.
struct PyRandomSampler {
  std::shared_ptr<RandomSampler> sampler;
};

/// Where the methods of one sampler class differ from the rest. By default a
/// method converts its arguments, turns `storage` into a SharedStorage
/// (extract_storage), calls the native operation with the interpreter lock
/// released and raises RuntimeError "Failed to <action>: <error text>" when it
/// fails.
struct SamplerMethods {
  enum class AfterTrial : std::uint8_t {
    Native,       // every step
    ConvertOnly,  // the arguments are converted; nothing else happens
    CheckOnly,    // the storage is extracted and COMPLETE needs values; no native call
  };
  /// false: before_trial converts `ctx` and returns None.
  bool native_before_trial = true;
  /// false: sample_joint converts its arguments and returns an empty dict.
  bool native_sample_joint = true;
  /// false: a failed sample_joint raises through the one error mapping, unprefixed.
  bool prefix_sample_joint_error = true;
  AfterTrial after_trial = AfterTrial::Native;
};

/// The method bodies every sampler class shares, called by def_sampler_methods.
struct SamplerMethodBodies {
  static void before_trial(const SharedSampler& sampler, SamplerMethods methods, nb::handle ctx,
                           nb::handle storage);
  static double sample_independent(const SharedSampler& sampler, nb::handle ctx, nb::handle storage,
                                   nb::handle name, nb::handle distribution);
  static nb::dict sample_joint(const SharedSampler& sampler, SamplerMethods methods, nb::handle ctx,
                               nb::handle storage, nb::handle search_space);
  static void after_trial(const SharedSampler& sampler, SamplerMethods methods, nb::handle ctx, nb::handle storage,
                          nb::handle state, nb::handle values);
};

/// Adds before_trial, sample_independent, sample_joint, after_trial and the
/// read-only property support_joint_sampling to the class of `Py`, whose
/// objects hold their native sampler in the field `sampler`.
template <class Py, SamplerMethods kMethods = SamplerMethods{}>
void def_sampler_methods(nb::class_<Py>& cls) {
  using B = SamplerMethodBodies;
  cls.def(
         "before_trial",
         [](const Py& self, nb::handle ctx, nb::handle storage) { B::before_trial(self.sampler, kMethods, ctx, storage); },
         nb::arg("ctx").none(), nb::arg("storage").none(), nb::sig("def before_trial(self, ctx, storage)"))
      .def(
          "sample_independent",
          [](const Py& self, nb::handle ctx, nb::handle storage, nb::handle name, nb::handle distribution) {
            return B::sample_independent(self.sampler, ctx, storage, name, distribution);
          },
          nb::arg("ctx").none(), nb::arg("storage").none(), nb::arg("name").none(), nb::arg("distribution").none(),
          nb::sig("def sample_independent(self, ctx, storage, name, distribution)"))
      .def(
          "sample_joint",
          [](const Py& self, nb::handle ctx, nb::handle storage, nb::handle search_space) {
            return B::sample_joint(self.sampler, kMethods, ctx, storage, search_space);
          },
          nb::arg("ctx").none(), nb::arg("storage").none(), nb::arg("search_space").none(),
          nb::sig("def sample_joint(self, ctx, storage, search_space)"))
      .def(
          "after_trial",
          [](const Py& self, nb::handle ctx, nb::handle storage, nb::handle state, nb::handle values) {
            B::after_trial(self.sampler, kMethods, ctx, storage, state, values);
          },
          nb::arg("ctx").none(), nb::arg("storage").none(), nb::arg("state").none(),
          nb::arg("values").none() = nb::none(), nb::sig("def after_trial(self, ctx, storage, state, values=None)"))
      .def_prop_ro("support_joint_sampling", [](const Py& self) { return self.sampler->support_joint_sampling(); });
}

/// The SharedSampler of an object of a native sampler class; none for any
/// other object. Needs the interpreter lock.
std::optional<SharedSampler> shared_sampler_of(nb::handle obj);

/// Records `type` as a native sampler class whose objects give their sampler
/// through `get`. Each sampler class registers itself when it is created.
void register_sampler_type(nb::handle type, SharedSampler (*get)(nb::handle obj));

/// A new volmera.TPESampler object with the default configuration (no seed,
/// 10 start-up trials, multivariate unset): the sampler of a study made
/// without one.
nb::object make_default_tpe_sampler();

/// Create the classes.
nb::object register_tpe_sampler();
nb::object register_nsgaii_sampler();
nb::object register_random_sampler();

}  // namespace volmera::python
