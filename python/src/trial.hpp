// volmera.Trial: the Python face of one running trial, through which an
// objective suggests parameter values and records user attributes and
// constraints.
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>

#include "volmera/core/trial.hpp"

namespace volmera::python {

namespace nb = nanobind;

/// A borrow flag in the manner of the binding layer's: any number of shared
/// borrows, or one exclusive borrow. A conflicting borrow fails at once with
/// RuntimeError ("Already borrowed" for an exclusive request, "Already
/// mutably borrowed" for a shared one); nothing waits.
class BorrowFlag {
 public:
  BorrowFlag() = default;
  /// Objects are moved only while being made, when nobody can borrow them.
  BorrowFlag(BorrowFlag&&) noexcept {}
  BorrowFlag& operator=(BorrowFlag&&) = delete;

  /// Holds a shared borrow for its lifetime.
  class Shared {
   public:
    explicit Shared(const BorrowFlag& flag);
    ~Shared();
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

   private:
    const BorrowFlag& flag_;
  };
  /// Holds the exclusive borrow for its lifetime.
  class Exclusive {
   public:
    explicit Exclusive(const BorrowFlag& flag);
    ~Exclusive();
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;

   private:
    const BorrowFlag& flag_;
  };

 private:
  static constexpr int kExclusive = -1;
  /// Number of shared borrows, or kExclusive.
  mutable std::atomic<int> state_{0};
};

/// The binding type behind volmera.Trial: the engine's running-trial handle
/// and the Python storage object of the study that made it.
///
/// The seven methods (suggests, attribute and constraint setters) borrow the
/// object exclusively for the whole call, the time without the interpreter
/// lock included; the getters borrow it shared. A second thread calling into
/// the object while a suggest runs therefore fails at once instead of racing.
struct PyTrial {
  Trial trial;
  nb::object storage;
  BorrowFlag borrow;
};

/// A new volmera.Trial object.
nb::object make_py_trial(Trial trial, nb::handle storage);

/// Creates the class.
nb::object register_trial();

}  // namespace volmera::python
