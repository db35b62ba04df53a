#include <optional>

#include "convert/scalar.hpp"
#include "sampler/random.hpp"
#include "sampler/methods.hpp"
#include "sampler/registry.hpp"

namespace volmera::python {
namespace {

void construct(PyRandomSampler* self, nb::handle seed) {
  std::optional<std::uint64_t> value;
  if (!seed.is_none()) value = to_u64(seed, "seed");
  // Without a seed the generator starts from the all-zero key, so unseeded
  // samplers repeat one sequence (which is not the sequence of seed 0).
  new (self) PyRandomSampler{std::make_shared<RandomSampler>(value)};
}

}  // namespace

nb::object register_random_sampler() {
  nb::class_<PyRandomSampler> cls(nb::handle(), "RandomSampler", nb::is_final(), "RandomSampler(*, seed=None)\n--\n\n");
  cls.def("__init__", &construct, nb::kw_only(), nb::arg("seed").none() = nb::none(),
          nb::sig("def __init__(self, *, seed=None)"));
  // Joint sampling is not supported and the generator is the only state:
  // before_trial, sample_joint and after_trial have nothing to do.
  def_sampler_methods<PyRandomSampler, SamplerMethods{.native_before_trial = false,
                                                      .native_sample_joint = false,
                                                      .after_trial = SamplerMethods::AfterTrial::ConvertOnly}>(cls);
  register_sampler_type(cls,
                        [](nb::handle obj) -> SharedSampler { return nb::cast<const PyRandomSampler&>(obj).sampler; });
  return cls;
}

}  // namespace volmera::python
