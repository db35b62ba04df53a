// The methods every native sampler class shares (before_trial,
// sample_independent, sample_joint, after_trial, support_joint_sampling),
// defined on a class by def_sampler_methods with the class's differences.
//
//   def_sampler_methods<PyRandomSampler, kRandomSamplerMethods>(cls);
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

#include "volmera/core/sampler.hpp"
#include "volmera/core/storage.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// Where the methods of one sampler class differ from the rest. By default a
/// method converts its arguments, turns `storage` into a SharedStorage
/// (extract_storage, convert/sampler_storage.hpp), calls the native operation
/// with the interpreter lock released and raises RuntimeError "Failed to
/// <action>: <error text>" when it fails.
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

}  // namespace volmera::python
