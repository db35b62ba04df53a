#include "sampler/cmaes.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "convert/scalar.hpp"
#include "py_ref.hpp"
#include "sampler/methods.hpp"
#include "sampler/python_error.hpp"
#include "sampler/registry.hpp"

namespace volmera::python {
namespace {

constexpr const char* kErrorFile = "volmera_python/src/sampler/cmaes";

// The largest seed the cmaes package takes (numpy's RandomState seeds).
constexpr std::uint64_t kMaxSeed = 4294967295U;

constexpr const char* kDoc =
    "CmaEsSampler(*, seed=None, popsize=None)\n--\n\n"
    "Sampler using CMA-ES (Covariance Matrix Adaptation Evolution Strategy) algorithm.\n"
    "\n"
    "This sampler is backed by Python's `cmaes` package. The optimizer state is held only in\n"
    "memory. Therefore, sampler instances in separate processes optimize independently.\n"
    "\n"
    "Categorical parameters are not supported by CMA-ES. They are excluded from the joint\n"
    "search space and sampled independently.\n"
    "\n"
    "Args:\n"
    "    seed: Random seed for CMA-ES. If `None`, the backend chooses a random seed.\n"
    "    popsize: CMA-ES population size. If `None`, the backend default is used.";

// A call into Python; a Python exception becomes an error of `kind`
// (SamplerError, or MissingDependency for the imports).
template <class Fn>
auto with_python(ErrorKind kind, Fn&& fn) {
  return call_python(kind, {kErrorFile, __LINE__}, std::forward<Fn>(fn));
}

// An optimizer object of the cmaes package. Its reference is dropped with
// the interpreter lock held (PyRef), whichever thread drops the sampler.
class PythonCmaEsOptimizer final : public CmaEsOptimizer {
 public:
  explicit PythonCmaEsOptimizer(PyRef optimizer) : optimizer_(std::move(optimizer)) {}

  Result<std::vector<double>> ask() override {
    return with_python(ErrorKind::SamplerError, [&] {
      return to_f64_list(py_call_method(py_call_method(optimizer_.handle(), "ask"), "tolist"), nullptr);
    });
  }

  Status tell(const std::vector<CmaEsSolution>& solutions) override {
    return with_python(ErrorKind::SamplerError, [&] {
      nb::list told;
      for (const auto& [point, value] : solutions) {
        nb::list coordinates;
        for (double x : point) coordinates.append(nb::float_(x));
        told.append(nb::make_tuple(coordinates, nb::float_(value)));
      }
      py_call_method(optimizer_.handle(), "tell", told);
    });
  }

 private:
  PyRef optimizer_;
};

Result<BuiltCmaEsOptimizer> build_optimizer(const SearchSpaceTransform& transform, std::optional<std::uint64_t> seed,
                                            std::optional<std::uint64_t> popsize) {
  // PyRefs: a failed build drops the modules here, without the interpreter lock.
  std::optional<std::pair<PyRef, PyRef>> modules;
  // Imported in this order, numpy first; a failed import is a missing dependency.
  VOLMERA_TRY(with_python(ErrorKind::MissingDependency, [&] {
    nb::object numpy = py_import("numpy");
    nb::object cmaes = py_import("cmaes");
    modules.emplace(PyRef(numpy), PyRef(cmaes));
  }));
  return with_python(ErrorKind::SamplerError, [&] {
    nb::object array = py_getattr(modules->first.handle(), "array");
    const std::size_t n = transform.names().size();
    nb::list mean;
    nb::list bounds;
    for (const auto& [low, high] : transform.unit_bounds()) {
      mean.append(nb::float_(0.5));
      nb::list bound;
      bound.append(nb::float_(low));
      bound.append(nb::float_(high));
      bounds.append(bound);
    }
    // Keyword order: mean, sigma, bounds, n_max_resampling, seed, population_size.
    nb::dict kwargs;
    kwargs["mean"] = py_call(array, mean);
    kwargs["sigma"] = nb::float_(1.0 / 6.0);
    kwargs["bounds"] = py_call(array, bounds);
    kwargs["n_max_resampling"] = nb::int_(10 * n);
    if (seed) kwargs["seed"] = nb::int_(*seed);
    if (popsize) kwargs["population_size"] = nb::int_(*popsize);
    nb::object optimizer = py_call_kwargs(py_getattr(modules->second.handle(), "CMA"), nb::tuple(), kwargs);
    const std::uint64_t population_size = to_u64(py_getattr(optimizer, "population_size"), nullptr);
    modules.reset();
    return BuiltCmaEsOptimizer{std::make_unique<PythonCmaEsOptimizer>(PyRef(optimizer)), population_size};
  });
}

void construct(PyCmaEsSampler* self, nb::handle seed, nb::handle popsize) {
  std::optional<std::uint64_t> seed_value;
  std::optional<std::uint64_t> popsize_value;
  if (!seed.is_none()) {
    seed_value = to_u64(seed, "seed");
    if (*seed_value > kMaxSeed) {
      raise_py(PyExc_ValueError, str_cat("seed must be between 0 and ", kMaxSeed,
                                         " for CMA-ES (the range the cmaes package accepts), got ", *seed_value));
    }
  }
  if (!popsize.is_none()) popsize_value = to_u64(popsize, "popsize");
  new (self) PyCmaEsSampler{std::make_shared<CmaEsSampler>(seed_value, popsize_value, &build_optimizer)};
}

}  // namespace

nb::object register_cmaes_sampler() {
  nb::class_<PyCmaEsSampler> cls(nb::handle(), "CmaEsSampler", nb::is_final(), kDoc);
  cls.def("__init__", &construct, nb::kw_only(), nb::arg("seed").none() = nb::none(),
          nb::arg("popsize").none() = nb::none(), nb::sig("def __init__(self, *, seed=None, popsize=None)"));
  // before_trial and after_trial have nothing to do; after_trial still checks
  // its storage and values. A failed sample_joint raises through the one error
  // mapping (ImportError for a missing numpy or cmaes).
  def_sampler_methods<PyCmaEsSampler, SamplerMethods{.native_before_trial = false,
                                                     .native_sample_joint = true,
                                                     .prefix_sample_joint_error = false,
                                                     .after_trial = SamplerMethods::AfterTrial::CheckOnly}>(cls);
  register_sampler_type(cls,
                        [](nb::handle obj) -> SharedSampler { return nb::cast<const PyCmaEsSampler&>(obj).sampler; });
  return cls;
}

}  // namespace volmera::python
