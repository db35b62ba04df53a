/*
 * Implements a ChaCha generator with 12 rounds and the draws built on it: bounded integers, floats
 * in a half-open range, distinct indexes, Bernoulli trials and weighted choice through an alias
 * table. Each ChaCha12Rng keeps a 256-bit key, a block counter and one 16-word output block, which
 * next_u32 hands out word by word and refill replaces. Every other draw takes its output only
 * through next_u32 or next_u64, so the same seed and the same order of calls give the same
 * results.
 */
#include "volmera/core/rng.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "volmera/core/error.hpp"
#include "volmera/core/float_format.hpp"

namespace volmera {

namespace {

// "expand 32-byte k": the ChaCha constants for a 256-bit key.
constexpr std::array<std::uint32_t, 4> kSigma = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};
constexpr int kDoubleRounds = 6;  // 12 rounds

inline void quarter_round(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d) {
  s[a] += s[b];
  s[d] = std::rotl(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = std::rotl(s[b] ^ s[c], 12);
  s[a] += s[b];
  s[d] = std::rotl(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = std::rotl(s[b] ^ s[c], 7);
}

}  // namespace

ChaCha12Rng::ChaCha12Rng() : key_{} {}

// Each key word is four bytes read little-endian: bytes 0..3 form word 0, and so on up to bytes
// 28..31, which form word 7.
ChaCha12Rng::ChaCha12Rng(const std::array<std::uint8_t, 32>& key) : key_{} {
  for (std::size_t i = 0; i < key_.size(); ++i) {
    key_[i] = static_cast<std::uint32_t>(key[4 * i]) | (static_cast<std::uint32_t>(key[4 * i + 1]) << 8) |
              (static_cast<std::uint32_t>(key[4 * i + 2]) << 16) |
              (static_cast<std::uint32_t>(key[4 * i + 3]) << 24);
  }
}

ChaCha12Rng ChaCha12Rng::seed_from_u64(std::uint64_t seed) {
  // PCG32 output function over an LCG; the subtraction is the usual
  // increment 0xa17654e46fbe17f3 written modulo 2^64.
  constexpr std::uint64_t kMultiplier = 0x5851f42d4c957f2dULL;
  constexpr std::uint64_t kDecrement = 0x5e89ab1b9041e80dULL;
  std::uint64_t state = seed;
  ChaCha12Rng rng;
  // There is one LCG step per key word, so the eight words come from eight successive states
  // started from the seed.
  for (auto& word : rng.key_) {
    state = state * kMultiplier - kDecrement;
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    const auto rotation = static_cast<int>(state >> 59);
    // A key word read little-endian from the word's little-endian bytes is the word itself.
    word = std::rotr(xorshifted, rotation);
  }
  return rng;
}

// Lays out the constants, key, counter and zero stream words, and runs six double rounds of column
// and then diagonal quarter-rounds on a copy. It then adds the input back word by word. The
// counter advances so that the next block differs, and index_ restarts at 0.
void ChaCha12Rng::refill() {
  std::array<std::uint32_t, 16> input{};
  std::copy(kSigma.begin(), kSigma.end(), input.begin());
  std::copy(key_.begin(), key_.end(), input.begin() + 4);
  input[12] = static_cast<std::uint32_t>(counter_);
  input[13] = static_cast<std::uint32_t>(counter_ >> 32);
  input[14] = 0;  // stream 0
  input[15] = 0;
  block_ = input;
  for (int i = 0; i < kDoubleRounds; ++i) {
    quarter_round(block_, 0, 4, 8, 12);
    quarter_round(block_, 1, 5, 9, 13);
    quarter_round(block_, 2, 6, 10, 14);
    quarter_round(block_, 3, 7, 11, 15);
    quarter_round(block_, 0, 5, 10, 15);
    quarter_round(block_, 1, 6, 11, 12);
    quarter_round(block_, 2, 7, 8, 13);
    quarter_round(block_, 3, 4, 9, 14);
  }
  for (std::size_t i = 0; i < block_.size(); ++i) block_[i] += input[i];
  ++counter_;
  index_ = 0;
}

std::uint32_t ChaCha12Rng::next_u32() {
  if (index_ >= block_.size()) refill();
  return block_[index_++];
}

// Takes two words with the first as the low half, so one u64 uses two slots of the current block.
std::uint64_t ChaCha12Rng::next_u64() {
  const std::uint64_t low = next_u32();
  const std::uint64_t high = next_u32();
  return low | (high << 32);
}

double ChaCha12Rng::uniform_f64(double a, double b) {
  if (!(a < b) || !std::isfinite(b - a)) {
    broken_invariant(str_cat("uniform float range [", float_debug(a), ", ", float_debug(b),
                             ") is empty or not finite"));
  }
  const double width = b - a;
  for (;;) {
    // Keeps the top 52 bits as the mantissa under the exponent of 1.0, which gives u in [1, 2)
    // with 2^52 equally spaced values.
    const std::uint64_t bits = (next_u64() >> 12) | 0x3ff0000000000000ULL;
    const double u = std::bit_cast<double>(bits);  // in [1, 2)
    const double result = a + (u - 1.0) * width;
    // Rounding can land exactly on b when the width is tiny next to a.
    if (result < b) return result;
  }
}

std::uint64_t ChaCha12Rng::uniform_u64(std::uint64_t lo, std::uint64_t hi) {
  if (lo > hi) {
    broken_invariant(str_cat("uniform integer range [", lo, ", ", hi, "] is empty"));
  }
  const std::uint64_t range = hi - lo + 1;  // wraps to 0 for the full range
  if (range == 0) return next_u64();
  // A draw is accepted when the low half of x·range is at most zone, and otherwise redrawn. For
  // range 3, countl_zero is 62, so zone is 3·2^62 − 1 and three quarters of the low halves pass;
  // the high half, in [0, 2], is the offset from lo.
  const std::uint64_t zone = (range << std::countl_zero(range)) - 1;
  for (;;) {
    const unsigned __int128 product = static_cast<unsigned __int128>(next_u64()) * range;
    if (static_cast<std::uint64_t>(product) <= zone) {
      return lo + static_cast<std::uint64_t>(product >> 64);
    }
  }
}

std::int64_t ChaCha12Rng::uniform_i64(std::int64_t lo, std::int64_t hi) {
  if (lo > hi) {
    broken_invariant(str_cat("uniform integer range [", lo, ", ", hi, "] is empty"));
  }
  const auto ulo = static_cast<std::uint64_t>(lo);
  // For lo = −2 and hi = 1 the span is 3, and lo's bit pattern plus a draw in [0, 3] wraps back to
  // the values −2 through 1.
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - ulo;  // exact modulo 2^64
  if (span == std::numeric_limits<std::uint64_t>::max()) {
    return static_cast<std::int64_t>(next_u64());
  }
  return static_cast<std::int64_t>(ulo + uniform_u64(0, span));
}

std::vector<std::uint64_t> ChaCha12Rng::choose_distinct(std::uint64_t n, std::uint64_t k) {
  k = std::min(k, n);
  std::vector<std::uint64_t> chosen;
  std::vector<std::uint64_t> sorted;
  chosen.reserve(k);
  sorted.reserve(k);
  // Draw j picks among the n − j indexes still free, and k is clamped to n so n − 1 − j never goes
  // below 0. For n = 5 with 1 and 3 taken, a draw of 1 steps past 1 (becoming 2), stops at 3 and
  // yields 2, the second free index of 0, 2 and 4.
  for (std::uint64_t j = 0; j < k; ++j) {
    std::uint64_t index = uniform_u64(0, n - 1 - j);
    // Skip over the indexes taken already: index becomes the r-th free one.
    auto it = sorted.begin();
    for (; it != sorted.end() && *it <= index; ++it) ++index;
    sorted.insert(it, index);
    chosen.push_back(index);
  }
  return chosen;
}

std::optional<Bernoulli> Bernoulli::make(double p) {
  // NaN fails both comparisons, so it is rejected along with every value outside [0, 1].
  if (!(p >= 0.0 && p <= 1.0)) return std::nullopt;
  if (p == 1.0) return Bernoulli(p, 0, true);
  // p * 2^64 is exact (a power-of-two scaling) and below 2^64 here.
  constexpr double kTwoTo64 = 18446744073709551616.0;
  // The threshold is the floor of p·2^64, so p = 0.25 gives 2^62, and a draw is true for exactly
  // that share of the 2^64 possible values.
  return Bernoulli(p, static_cast<std::uint64_t>(p * kTwoTo64), false);
}

bool Bernoulli::sample(ChaCha12Rng& rng) const {
  // One u64 is taken even when always_ holds, so p = 1 consumes as much output as any other p.
  const std::uint64_t x = rng.next_u64();
  return always_ || x < threshold_;
}

std::optional<AliasTable> AliasTable::make(std::span<const double> weights) {
  const std::size_t count = weights.size();
  if (count == 0 || count > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const double max_weight = std::numeric_limits<double>::max() / static_cast<double>(count);
  double sum = 0.0;
  std::size_t heaviest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const double w = weights[i];
    // NaN and negative weights fail the first comparison, and weights above max/count are refused.
    // An all-zero list is refused below through its zero sum.
    if (!(w >= 0.0) || w > max_weight) return std::nullopt;
    sum += w;  // cannot overflow: every weight is at most max / count
    if (w > weights[heaviest]) heaviest = i;
  }
  if (sum == 0.0) return std::nullopt;

  std::vector<double> scaled(count);
  std::vector<std::uint32_t> small;
  std::vector<std::uint32_t> large;
  for (std::size_t i = 0; i < count; ++i) {
    // The scaled weights average 1. Weights {1, 3} give {0.5, 1.5}: slot 0 gets threshold 0.5 and
    // alias 1, and slot 1 drops to 1.0 and keeps threshold 1. Index 0 therefore comes out with
    // probability 1/2 · 1/2 = 1/4.
    scaled[i] = weights[i] * static_cast<double>(count) / sum;
    (scaled[i] < 1.0 ? small : large).push_back(static_cast<std::uint32_t>(i));
  }
  // Slots that are never paired keep threshold 1 and their own index as alias, so they always
  // return themselves.
  std::vector<double> threshold(count, 1.0);
  std::vector<std::uint32_t> alias(count);
  for (std::size_t i = 0; i < count; ++i) alias[i] = static_cast<std::uint32_t>(i);
  while (!small.empty() && !large.empty()) {
    const std::uint32_t s = small.back();
    small.pop_back();
    const std::uint32_t l = large.back();
    large.pop_back();
    threshold[s] = scaled[s];
    alias[s] = l;
    scaled[l] = (scaled[l] + scaled[s]) - 1.0;
    (scaled[l] < 1.0 ? small : large).push_back(l);
  }
  // Whatever is left is within rounding of 1, except a zero weight, which
  // must stay impossible to draw.
  for (const std::uint32_t s : small) {
    if (weights[s] == 0.0) {
      threshold[s] = 0.0;
      // Threshold 0 makes u < threshold always false, so the slot always yields the heaviest
      // index.
      alias[s] = static_cast<std::uint32_t>(heaviest);
    }
  }
  return AliasTable(std::move(threshold), std::move(alias));
}

std::size_t AliasTable::sample(ChaCha12Rng& rng) const {
  // Two draws are made: a uniform slot, then u in [0, 1) compared with that slot's threshold.
  const auto slot = static_cast<std::size_t>(rng.uniform_u64(0, threshold_.size() - 1));
  const double u = rng.uniform_f64(0.0, 1.0);
  return u < threshold_[slot] ? slot : alias_[slot];
}

}  // namespace volmera
