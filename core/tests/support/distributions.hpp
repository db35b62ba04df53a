// Short names for distributions in test tables.
#pragma once

#include <cstdint>
#include <optional>

#include "volmera/core/distribution.hpp"

namespace volmera::test_support {

// F(0, 1) is a plain continuous range. F(1, 100, std::nullopt, true) keeps no step and asks for a
// log scale.
inline Distribution F(double low, double high, std::optional<double> step = std::nullopt, bool log = false) {
  return Distribution::make_float(low, high, step, log);
}
// Step defaults to 1 and log to false, so I(0, 10) calls make_int(0, 10, 1, false).
inline Distribution I(std::int64_t low, std::int64_t high, std::int64_t step = 1, bool log = false) {
  return Distribution::make_int(low, high, step, log);
}
// C(3) asks make_categorical for a domain of cardinality 3.
inline Distribution C(std::uint64_t cardinality) { return Distribution::make_categorical(cardinality); }

}  // namespace volmera::test_support
