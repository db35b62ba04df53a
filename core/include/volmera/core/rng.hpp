// The seeded random-number generator shared by every sampler: ChaCha with 12
// rounds, 64-bit block counter, stream 0. Seeded runs must repeat exactly, so
// the output order and every draw below are fixed.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace volmera {

/// ChaCha12 stream generator. A 64-bit output is two consecutive 32-bit words,
/// the earlier one as the low half. Not thread-safe: samplers keep it behind
/// a Mutex.
class ChaCha12Rng {
 public:
  /// The all-zero key: what an unseeded sampler uses, so unseeded runs repeat.
  ChaCha12Rng();
  explicit ChaCha12Rng(const std::array<std::uint8_t, 32>& key);
  /// Key expanded from `seed` by PCG32 (eight 32-bit words, little-endian).
  static ChaCha12Rng seed_from_u64(std::uint64_t seed);

  std::uint32_t next_u32();
  std::uint64_t next_u64();

  /// Uniform in [a, b) from one 64-bit output (repeated while the result is
  /// not below b). Requires a < b with a finite width.
  double uniform_f64(double a, double b);
  /// Uniform in [lo, hi] by widening multiplication with rejection.
  std::uint64_t uniform_u64(std::uint64_t lo, std::uint64_t hi);
  std::int64_t uniform_i64(std::int64_t lo, std::int64_t hi);

 private:
  void refill();
  std::array<std::uint32_t, 8> key_;
  std::uint64_t counter_ = 0;
  std::array<std::uint32_t, 16> block_{};
  unsigned index_ = 16;  // next unread word of block_
};

}  // namespace volmera
