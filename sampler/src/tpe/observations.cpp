#include "observations.hpp"

namespace volmera {

// Out of line, where the cache entries are complete types.
TpeSampler::~TpeSampler() = default;

}  // namespace volmera
