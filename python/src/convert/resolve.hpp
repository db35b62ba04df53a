// Argument resolution: the storage, sampler and trial-queue arguments of the
// study API become the engine's shared handles, each paired with the Python
// object the study keeps beside it (the object given, or the one made for a
// default). Also the unsigned 64-bit argument conversion the study API uses.
//
//   ResolvedStorage storage = resolve_storage_pyobj(arg);   // adapts storages written in Python
//   ResolvedSampler sampler = into_sampler_pyobj(nb::none()); // the default TPE sampler
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

#include "volmera/core/sampler.hpp"
#include "volmera/core/storage.hpp"
#include "volmera/core/trial_queue.hpp"

namespace volmera::python {

namespace nb = nanobind;

struct ResolvedStorage {
  SharedStorage handle;
  nb::object object;
};

struct ResolvedSampler {
  SharedSampler handle;
  nb::object object;
};

struct ResolvedTrialQueue {
  SharedTrialQueue handle;
  nb::object object;
};

/// A native storage object (or a volmera.ToQuarnStorage) gives a clone of its
/// handle; any other object is a storage written in Python, wrapped in a new
/// adapter whose studies are synced at once (a failed sync raises).
ResolvedStorage resolve_storage_pyobj(nb::handle obj);
/// A new empty in-memory storage (discards not applied) inside a new
/// volmera.InMemoryStorage object.
ResolvedStorage default_storage();

/// None: the default TPE sampler inside a new volmera.TPESampler object;
/// otherwise resolve_sampler_pyobj.
ResolvedSampler into_sampler_pyobj(nb::handle obj);
/// A native sampler object gives its handle; any other object (None
/// included) is a sampler written in Python, wrapped in a new adapter.
/// Cannot fail.
ResolvedSampler resolve_sampler_pyobj(nb::handle obj);

/// None: a new empty in-memory queue inside a new volmera.InMemoryTrialQueue
/// object; a native queue object gives its handle; any other object is
/// served through a new ToQuarnTrialQueue adapter.
ResolvedTrialQueue into_trial_queue_pyobj(nb::handle obj);

}  // namespace volmera::python
