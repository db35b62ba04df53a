/*
 * Tests the ChaCha12 generator and the samplers built on it: published keystream, how 64-bit
 * outputs join words, and seed expansion. It also covers uniform float and integer draws with
 * their rejection rules, Bernoulli coins, choosing distinct indices and alias tables. Many tests
 * run a twin seeded alike and compare its next raw output at the end, which fixes how many outputs
 * each call consumes.
 */
#include "volmera/core/rng.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "volmera/core/error.hpp"

namespace volmera {
namespace {

// Turns each pair of hex digits into one byte, in order; a trailing odd digit is dropped and a
// non-hex pair makes stoul throw.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Lays each word out low byte first, so word i fills key bytes 4i to 4i+3; 0x11223344 becomes 44
// 33 22 11.
std::array<std::uint8_t, 32> key_from_words(const std::array<std::uint32_t, 8>& words) {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t b = 0; b < 4; ++b) key[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
  }
  return key;
}

// Published ChaCha12 keystream for the all-zero 256-bit key and the all-zero
// 64-bit nonce, blocks 0 and 1 (the IV test case "TC1" of the usual ChaCha
// test-vector set).
constexpr const char* kZeroKeyKeystream =
    "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
    "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be"
    "0bd58841203e74fe86fc71338ce0173dc628ebb719bdcbcc151585214cc089b4"
    "42258dcda14cf111c602b8971b8cc843e91e46ca905151c02744a6b017e69316";

// The 128 bytes are two 64-byte blocks; each four bytes are assembled low byte first into the
// 32-bit word next_u32 must return, 32 words in all.
TEST(ChaCha12RngTest, ZeroKeyMatchesPublishedKeystream) {
  const std::vector<std::uint8_t> bytes = from_hex(kZeroKeyKeystream);
  ASSERT_EQ(bytes.size(), 128u);
  ChaCha12Rng rng;
  for (std::size_t i = 0; i < 32; ++i) {
    SCOPED_TRACE(i);
    const std::uint32_t expected = static_cast<std::uint32_t>(bytes[4 * i]) |
                                   (static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8) |
                                   (static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16) |
                                   (static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24);
    EXPECT_EQ(rng.next_u32(), expected);
  }
  // An explicit all-zero key is the same generator as the default one.
  ChaCha12Rng explicit_zero(std::array<std::uint8_t, 32>{});
  EXPECT_EQ(explicit_zero.next_u32(), 0x6a9af49bu);
}

// A 64-bit read that straddles the block boundary must keep the leftover word 15 rather than
// discard it and start fresh in block 1.
TEST(ChaCha12RngTest, U64IsLowWordFirstAlsoAcrossBlocks) {
  ChaCha12Rng rng;
  EXPECT_EQ(rng.next_u64(), 0x53f955076a9af49bULL);  // words 0 and 1
  // Words 2..14 leave word 15 as the low half of the next output; word 16
  // (the first of block 1) is its high half.
  for (int i = 2; i < 15; ++i) (void)rng.next_u32();
  EXPECT_EQ(rng.next_u64(), 0x4188d50bbe261341ULL);
  // Word 17 coming next shows the straddling read took exactly two words.
  EXPECT_EQ(rng.next_u32(), 0xfe743e20u);  // word 17
}

// seed_from_u64 must give the same outputs as a generator keyed directly with the listed words,
// which pins the key each seed expands to, for 0, 1, 42 and the uint64 maximum.
TEST(ChaCha12RngTest, SeedExpansionByPcg32) {
  // Key words and outputs from an independent reference implementation.
  struct Case {
    std::uint64_t seed;
    std::array<std::uint32_t, 8> key;
    std::array<std::uint64_t, 3> outputs;
  };
  const Case cases[] = {
      {0,
       {0xf973f2ec, 0x45cdb581, 0x7346f087, 0xad6cad06, 0xe3a3d0d0, 0x67e71733, 0x72ea9bf2, 0xfe7d8ad7},
       {0xbb2a3fb2cd2c6f7fULL, 0xc6017c948e27697bULL, 0x069dc102cf310a16ULL}},
      {1,
       {0x721dd8ea, 0x4e10265d, 0xf83b9c89, 0x2e78ce42, 0xda03d3ba, 0xc2d29799, 0xac560212, 0x1bfb6673},
       {0xf9681a64d3301861ULL, 0xb0f4d125cc0d694aULL, 0x6d8fc15a3248c9daULL}},
      {42,
       {0x7ba18fa4, 0x0a3d3258, 0xcca1b8ea, 0xb8140169, 0x75c88c2b, 0x54f7b418, 0xa16e448d, 0xf220dfe4},
       {0x86cc7763222724a2ULL, 0x8af00a133fad517dULL, 0xa2ef6071de5134d1ULL}},
      {std::numeric_limits<std::uint64_t>::max(),
       {0xe392472f, 0x102810d6, 0x952d5435, 0x435ef92c, 0x7b34e99a, 0x37c5dd03, 0xb0c77a63, 0x3e612043},
       {0x0fa798482e3d5fb8ULL, 0x0a3370b44112469eULL, 0x12a43d6f65c61658ULL}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    ChaCha12Rng seeded = ChaCha12Rng::seed_from_u64(c.seed);
    ChaCha12Rng keyed(key_from_words(c.key));
    for (const std::uint64_t expected : c.outputs) {
      EXPECT_EQ(seeded.next_u64(), expected);
      EXPECT_EQ(keyed.next_u64(), expected);
    }
  }
  // Seed 0 is not the unseeded (all-zero key) generator.
  EXPECT_NE(ChaCha12Rng::seed_from_u64(0).next_u64(), ChaCha12Rng().next_u64());
}

// The expected doubles fix how each seed-42 output maps into [-2, 3), and the raw read at the end
// checks that no output was skipped.
TEST(ChaCha12RngTest, UniformFloatFollowsTheTop52Bits) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(42);
  const double expected[] = {0.6327870450138691, 0.7136260495157192, 1.1823254957194749,
                             0.029508791153883607, -1.8282859102252196};
  for (const double e : expected) EXPECT_EQ(rng.uniform_f64(-2.0, 3.0), e);
  // One output per draw when nothing is rejected.
  EXPECT_EQ(rng.next_u64(), 0x6a3a9ca39e0f81a8ULL);
}

// Every draw must equal a, the only double in [a, b); with 1000 draws redraws happen many times.
TEST(ChaCha12RngTest, UniformFloatStaysBelowTheUpperBound) {
  // A width of one ulp: (u - 1) * width rounds up to b for about half the
  // outputs; those must be redrawn, never returned.
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(3);
  const double a = 1.0;
  const double b = std::nextafter(1.0, 2.0);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(rng.uniform_f64(a, b), a);
}

TEST(ChaCha12RngTest, UniformIntegerZoneRule) {
  ChaCha12Rng small = ChaCha12Rng::seed_from_u64(42);
  const std::uint64_t expected[] = {10, 10, 11, 9, 5, 9, 12, 13, 6, 5};
  for (const std::uint64_t e : expected) EXPECT_EQ(small.uniform_u64(5, 14), e);

  // A range of 2^63 + 1 rejects about half of the outputs: eight draws from
  // seed 42 consume nine outputs, so the next raw output is the tenth.
  ChaCha12Rng big = ChaCha12Rng::seed_from_u64(42);
  const std::uint64_t expected_big[] = {0x457805099fd6a8bfULL, 0x5177b038ef289a69ULL, 0x33f496bc7ebb1859ULL,
                                        0x465586ffc08cff5ULL,  0x351d4e51cf07c0d4ULL, 0x5e63ec742c843c7eULL,
                                        0x6cb446cd97c75b9cULL, 0x10cdbf23d08e41afULL};
  for (const std::uint64_t e : expected_big) EXPECT_EQ(big.uniform_u64(0, 1ULL << 63), e);
  EXPECT_EQ(big.next_u64(), 0x00d5211f7aba3a1eULL);
}

// A range of all 2^64 values needs no rejection, so each result is the raw output. These two equal
// the first two outputs of seed 1 in the seed expansion test, the signed one reinterpreted bit for
// bit.
TEST(ChaCha12RngTest, FullRangesTakeOneOutputUnchanged) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(1);
  EXPECT_EQ(rng.uniform_u64(0, std::numeric_limits<std::uint64_t>::max()), 0xf9681a64d3301861ULL);
  EXPECT_EQ(rng.uniform_i64(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()),
            static_cast<std::int64_t>(0xb0f4d125cc0d694aULL));
  EXPECT_EQ(rng.uniform_u64(7, 7), 7u);
  EXPECT_EQ(rng.uniform_i64(-3, -3), -3);
}

// The twins stay equal over 100 draws, so a signed draw takes the same outputs as an unsigned draw
// over 0..1000 and adds lo; lo sits near the int64 minimum to cover the shift there.
TEST(ChaCha12RngTest, SignedRangeIsShiftedUnsignedRange) {
  ChaCha12Rng a = ChaCha12Rng::seed_from_u64(9);
  ChaCha12Rng b = ChaCha12Rng::seed_from_u64(9);
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min() + 5;
  for (int i = 0; i < 100; ++i) {
    const std::int64_t value = a.uniform_i64(lo, lo + 1000);
    EXPECT_EQ(value - lo, static_cast<std::int64_t>(b.uniform_u64(0, 1000)));
  }
}

// uniform_f64 refuses an empty or reversed range, a non-finite bound, and bounds whose width
// overflows (1.7e308 - (-1.7e308) exceeds the double maximum); integer draws refuse reversed
// bounds. All throw BrokenInvariant.
TEST(ChaCha12RngTest, EmptyOrInfiniteRangesAreBrokenInvariants) {
  ChaCha12Rng rng;
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const std::pair<double, double> bad[] = {{1.0, 1.0}, {2.0, 1.0}, {0.0, kInf}, {-kInf, 0.0},
                                           {kNaN, 1.0}, {0.0, kNaN}, {-1.7e308, 1.7e308}};
  for (const auto& [a, b] : bad) {
    SCOPED_TRACE(std::to_string(a) + " " + std::to_string(b));
    EXPECT_THROW((void)rng.uniform_f64(a, b), BrokenInvariant);
  }
  EXPECT_THROW((void)rng.uniform_u64(3, 2), BrokenInvariant);
  EXPECT_THROW((void)rng.uniform_i64(0, -1), BrokenInvariant);
  // Nothing was consumed by the refused calls.
  EXPECT_EQ(rng.next_u32(), 0x6a9af49bu);
}

// make accepts only probabilities from 0 to 1 inclusive; values just outside, NaN and infinity
// give an empty result.
TEST(BernoulliTest, RefusesInvalidProbabilities) {
  const double bad[] = {-0.0001, 1.0000001, std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity()};
  for (const double p : bad) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(Bernoulli::make(p).has_value());
  }
  ASSERT_TRUE(Bernoulli::make(0.0).has_value());
  ASSERT_TRUE(Bernoulli::make(1.0).has_value());
  EXPECT_EQ(Bernoulli::make(0.3)->probability(), 0.3);
}

// Each draw compares one 64-bit output with p times 2^64: 0.25 gives 2^62, 0.5 gives 2^63, and 0
// gives 0, never true. p = 1 would need 2^64, which does not fit, so it must be true on every
// draw. The last comparison proves one output per draw for every p.
TEST(BernoulliTest, OneOutputPerDrawComparedWithTheThreshold) {
  struct Case {
    double p;
    std::uint64_t threshold;  // true iff output < threshold (p = 1: always)
  };
  const Case cases[] = {{0.0, 0}, {0.5, 1ULL << 63}, {0.25, 1ULL << 62}, {1.0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p);
    const Bernoulli coin = *Bernoulli::make(c.p);
    ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(5);
    ChaCha12Rng twin = ChaCha12Rng::seed_from_u64(5);
    for (int i = 0; i < 200; ++i) {
      const std::uint64_t x = twin.next_u64();
      EXPECT_EQ(coin.sample(rng), c.p == 1.0 || x < c.threshold);
    }
    EXPECT_EQ(rng.next_u64(), twin.next_u64());
  }
}

// Over 100000 draws the frequency's standard deviation is about sqrt(0.3 × 0.7 / 100000) ≈ 0.0015,
// so the 0.01 tolerance is about seven of them.
TEST(BernoulliTest, FrequencyFollowsTheProbability) {
  const Bernoulli coin = *Bernoulli::make(0.3);
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(11);
  int heads = 0;
  for (int i = 0; i < 100000; ++i) heads += coin.sample(rng) ? 1 : 0;
  EXPECT_NEAR(heads / 100000.0, 0.3, 0.01);
}

TEST(ChooseDistinctTest, DistinctInRangeAndClampedToN) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(2);
  for (std::uint64_t n = 0; n < 8; ++n) {
    for (std::uint64_t k = 0; k < 10; ++k) {
      SCOPED_TRACE(std::to_string(n) + " choose " + std::to_string(k));
      const std::vector<std::uint64_t> chosen = rng.choose_distinct(n, k);
      EXPECT_EQ(chosen.size(), std::min(n, k));
      EXPECT_EQ(std::set<std::uint64_t>(chosen.begin(), chosen.end()).size(), chosen.size());
      for (const std::uint64_t index : chosen) EXPECT_LT(index, n);
    }
  }
}

// The twin mirrors the rule: draw r from 0 to n − 1 − j, then walk the taken indices in ascending
// order, adding one for each at or below r. With n = 10, taken {2, 5} and r = 4: 2 ≤ 4 gives 5, 5
// ≤ 5 gives 6, the fifth free index. chosen keeps draw order, not sorted order.
TEST(ChooseDistinctTest, ConsumesOneIntegerDrawPerIndex) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(4);
  ChaCha12Rng twin = ChaCha12Rng::seed_from_u64(4);
  const std::vector<std::uint64_t> chosen = rng.choose_distinct(10, 3);
  // Reproduce the documented rule: the j-th draw picks the r-th free index.
  std::vector<std::uint64_t> taken;
  for (std::uint64_t j = 0; j < 3; ++j) {
    std::uint64_t r = twin.uniform_u64(0, 9 - j);
    std::vector<std::uint64_t> sorted = taken;
    std::sort(sorted.begin(), sorted.end());
    for (const std::uint64_t t : sorted) {
      if (t <= r) ++r;
    }
    taken.push_back(r);
  }
  EXPECT_EQ(chosen, taken);
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
  // Choosing nothing consumes nothing.
  EXPECT_TRUE(rng.choose_distinct(5, 0).empty());
  EXPECT_TRUE(rng.choose_distinct(0, 2).empty());
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
}

// Four positions give 4 × 3 = 12 ordered pairs, each expected 2000 times in 24000 draws with 250
// allowed either way, about six times the count's spread of 43.
TEST(ChooseDistinctTest, OrderedPairsAreUniform) {
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(6);
  std::map<std::pair<std::uint64_t, std::uint64_t>, int> counts;
  constexpr int kDraws = 24000;
  for (int i = 0; i < kDraws; ++i) {
    const auto pair = rng.choose_distinct(4, 2);
    ++counts[{pair[0], pair[1]}];
  }
  ASSERT_EQ(counts.size(), 12u);  // every ordered pair of distinct positions
  for (const auto& [pair, count] : counts) EXPECT_NEAR(count, kDraws / 12, kDraws / 12 / 8);
}

// make refuses an empty list, all-zero weights, a negative, NaN or infinite weight, and any weight
// above the double maximum divided by the count. The two accepted cases sit exactly at that limit
// for one and two weights.
TEST(AliasTableTest, RefusesUnusableWeights) {
  const double kMax = std::numeric_limits<double>::max();
  const std::vector<std::vector<double>> bad = {
      {},
      {0.0, 0.0},
      {1.0, -1.0},
      {1.0, std::numeric_limits<double>::quiet_NaN()},
      {1.0, std::numeric_limits<double>::infinity()},
      {kMax, 1.0},  // above max / count
  };
  for (const auto& weights : bad) {
    SCOPED_TRACE(weights.size());
    EXPECT_FALSE(AliasTable::make(weights).has_value());
  }
  EXPECT_TRUE(AliasTable::make(std::vector<double>{kMax}).has_value());
  EXPECT_TRUE(AliasTable::make(std::vector<double>{kMax / 2, kMax / 2}).has_value());
}

// The weights sum to 10, so index i is expected with frequency weights[i] / 10 within 0.01;
// zero-weight entries must never come up, and counts.at fails loudly on an index past the table.
TEST(AliasTableTest, FrequenciesFollowWeightsAndZeroWeightsNeverWin) {
  const std::vector<double> weights = {1.0, 0.0, 2.0, 3.0, 4.0, 0.0};
  const AliasTable table = *AliasTable::make(weights);
  ASSERT_EQ(table.size(), weights.size());
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(8);
  std::vector<int> counts(weights.size(), 0);
  constexpr int kDraws = 100000;
  for (int i = 0; i < kDraws; ++i) ++counts.at(table.sample(rng));
  EXPECT_EQ(counts[1], 0);
  EXPECT_EQ(counts[5], 0);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(counts[i] / static_cast<double>(kDraws), weights[i] / 10.0, 0.01);
  }
}

// Each sample takes a slot draw over the table size, then a float draw in [0, 1) against that
// slot's threshold; the twin repeats both, and the trailing comparison checks nothing more was
// used.
TEST(AliasTableTest, OneSlotDrawThenOneFloatDraw) {
  // With equal weights every threshold is 1, so the result is the slot itself.
  const AliasTable table = *AliasTable::make(std::vector<double>{2.0, 2.0, 2.0});
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(12);
  ChaCha12Rng twin = ChaCha12Rng::seed_from_u64(12);
  for (int i = 0; i < 50; ++i) {
    const std::uint64_t slot = twin.uniform_u64(0, 2);
    (void)twin.uniform_f64(0.0, 1.0);
    EXPECT_EQ(table.sample(rng), slot);
  }
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
  // A single weight still makes both draws.
  const AliasTable one = *AliasTable::make(std::vector<double>{0.5});
  EXPECT_EQ(one.sample(rng), 0u);
  (void)twin.next_u64();
  (void)twin.next_u64();
  EXPECT_EQ(rng.next_u64(), twin.next_u64());
}

// Index 1 outweighs the others by a factor near 1e600, so it is expected on all 10000 draws; a
// rounding that gave either tiny weight a real chance would show up as another index.
TEST(AliasTableTest, TinyWeightsAgainstHugeOnes) {
  // Rounding in the construction must not make a tiny weight likely or a
  // positive weight impossible.
  const std::vector<double> weights = {1e-300, 1e300, 5e-324};
  const AliasTable table = *AliasTable::make(weights);
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(13);
  for (int i = 0; i < 10000; ++i) EXPECT_EQ(table.sample(rng), 1u);
}

}  // namespace
}  // namespace volmera
