// The seeded random-number generator shared by every sampler: ChaCha with 12
// rounds, 64-bit block counter, stream 0. Seeded runs must repeat exactly, so
// the output order and every draw below are fixed: changing how any of them
// consumes outputs changes every seeded study.
//
//   ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(42);
//   double x = rng.uniform_f64(0.0, 1.0);         // one output (rarely more)
//   std::int64_t k = rng.uniform_i64(-3, 3);      // one output (rarely more)
//   auto coin = Bernoulli::make(0.25);            // validated once
//   bool heads = coin->sample(rng);               // exactly one output
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace volmera {

/// ChaCha12 stream generator. A 64-bit output is two consecutive 32-bit words,
/// the earlier one as the low half, also across a block boundary. Words are
/// computed one 16-word block at a time and handed out from a buffer. Not
/// thread-safe: samplers keep it behind a Mutex.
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
  /// not below b). Requires a < b with a finite width; anything else is a
  /// broken invariant (callers validate their domains first).
  double uniform_f64(double a, double b);
  /// Uniform in [lo, hi] by widening multiplication with rejection. The full
  /// 64-bit range takes one output unchanged. lo > hi is a broken invariant.
  std::uint64_t uniform_u64(std::uint64_t lo, std::uint64_t hi);
  std::int64_t uniform_i64(std::int64_t lo, std::int64_t hi);

  /// `k` distinct indexes of [0, n) in the order they were chosen (uniform over
  /// ordered selections); fewer when n < k. Consumes exactly one uniform_u64
  /// draw per index: the j-th (from 0) picks r in [0, n - 1 - j] and takes the
  /// r-th index, in ascending order, among those not chosen yet. Costs
  /// O(k^2), meant for small k.
  std::vector<std::uint64_t> choose_distinct(std::uint64_t n, std::uint64_t k);

 private:
  void refill();
  std::array<std::uint32_t, 8> key_;
  std::uint64_t counter_ = 0;  // block counter of the next block to compute
  std::array<std::uint32_t, 16> block_{};
  unsigned index_ = 16;  // next unread word of block_
};

/// A Bernoulli draw with a fixed probability, validated when it is made so
/// that drawing cannot fail.
class Bernoulli {
 public:
  /// None unless 0 <= p <= 1 (NaN is refused).
  [[nodiscard]] static std::optional<Bernoulli> make(double p);
  /// Exactly one 64-bit output x, whatever p: true iff x < floor(p * 2^64),
  /// and always true for p = 1.
  [[nodiscard]] bool sample(ChaCha12Rng& rng) const;
  double probability() const { return p_; }

 private:
  Bernoulli(double p, std::uint64_t threshold, bool always) : p_(p), threshold_(threshold), always_(always) {}
  double p_;
  std::uint64_t threshold_;
  bool always_;  // p == 1, which no 64-bit threshold can express
};

/// Text callers report when AliasTable::make refuses its weights.
inline constexpr std::string_view kInvalidWeightsMessage = "weights must be non-empty and non-negative";

/// Walker's alias method (Vose's construction): O(1) weighted index draws.
///
/// Construction is deterministic: scaled weights w_i * K / sum are split into
/// a "small" (< 1) and a "large" stack in index order; while both are non-empty
/// the top small slot takes its scaled weight as threshold and the top large
/// index as alias, and that large index loses the difference. Slots left over
/// keep threshold 1 (a zero weight left over by rounding instead gets threshold
/// 0 and the heaviest index as alias, so it is never drawn).
class AliasTable {
 public:
  /// None when the list is empty, has more than 2^32 - 1 entries, holds a
  /// negative or NaN weight or one above the largest finite double divided by
  /// the count, or when every weight is zero (see kInvalidWeightsMessage).
  [[nodiscard]] static std::optional<AliasTable> make(std::span<const double> weights);
  /// One uniform_u64 draw for the slot i in [0, K), then one uniform_f64 draw
  /// u in [0, 1): i when u is below the slot's threshold, else its alias.
  [[nodiscard]] std::size_t sample(ChaCha12Rng& rng) const;
  std::size_t size() const { return threshold_.size(); }

 private:
  AliasTable(std::vector<double> threshold, std::vector<std::uint32_t> alias)
      : threshold_(std::move(threshold)), alias_(std::move(alias)) {}
  std::vector<double> threshold_;
  std::vector<std::uint32_t> alias_;
};

}  // namespace volmera
