/*
 * Tests a sampler that draws each parameter on its own from one ChaCha12 generator kept behind a
 * lock. Most tests run a ChaCha12Rng twin seeded the same way. Each check then fixes both the
 * drawn value and how many outputs a draw consumes. A peer class poisons that lock to reach the
 * failure path, and a data file pins exact bit patterns per seed. Cases cover seeding,
 * single-value domains that skip the generator, grids and bounds, refused domains, the interface
 * hooks and threads sharing one sequence.
 */
#include "volmera/core/random_sampler.hpp"

#include <gtest/gtest.h>

#include "support/error_matchers.hpp"
#include "support/distributions.hpp"

#include <algorithm>
#include <barrier>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "volmera/core/error.hpp"
#include "volmera/core/lock.hpp"
#include "volmera/core/rng.hpp"

namespace volmera {

// Reaches the generator's mutex to poison it, as a broken invariant inside a
// draw would.
class RandomSamplerTestPeer {
 public:
  // Takes the guard and throws while it is held, so the guard is destroyed during unwinding; the
  // poisoned-generator test shows the lock then reports a poisoned lock. The exception is caught
  // here so only that state outlives the call.
  static void poison(RandomSampler& sampler) {
    try {
      auto guard = sampler.rng_.lock();
      ASSERT_TRUE(guard.has_value());
      throw std::runtime_error("abandoned while holding the generator");
    } catch (const std::runtime_error&) {
    }
  }
};

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

using test_support::C;
using test_support::F;
using test_support::I;

// Draws under the name "x" with an empty context and storage. A failed draw is reported as a test
// failure and yields NaN, so the calling test keeps running and its comparisons fail visibly.
double sample(RandomSampler& sampler, const Distribution& d) {
  Result<double> value = sampler.sample_independent(SamplerContext{}, SharedStorage{}, "x", d);
  if (!value) ADD_FAILURE() << value.error().to_string();
  return value.value_or(kNaN);
}

// Each draw is mirrored on the twin in the same order. C(7) picks an index from 0 to 6. I(-10, 10,
// 2) picks k among (10 - (-10)) / 2 + 1 = 11 grid points and returns -10 + 2k. A log float draws
// uniformly between the logs of its bounds and exponentiates.
TEST(RandomSamplerTest, DrawsComeFromTheSeededGenerator) {
  RandomSampler sampler = RandomSampler::seed_from_u64(42);
  ChaCha12Rng rng = ChaCha12Rng::seed_from_u64(42);
  EXPECT_EQ(sample(sampler, F(0, 1)), rng.uniform_f64(0, 1));
  EXPECT_EQ(sample(sampler, F(-5, 5)), rng.uniform_f64(-5, 5));
  EXPECT_EQ(sample(sampler, C(7)), static_cast<double>(rng.uniform_u64(0, 6)));
  EXPECT_EQ(sample(sampler, I(-10, 10, 2)), static_cast<double>(-10 + 2 * rng.uniform_i64(0, 10)));
  EXPECT_EQ(sample(sampler, F(1, 100, std::nullopt, true)), std::exp(rng.uniform_f64(std::log(1.0), std::log(100.0))));
}

// A default-constructed sampler and one given std::nullopt both follow a default ChaCha12Rng,
// while an explicit seed of 0 goes through seed_from_u64 and follows that sequence instead.
TEST(RandomSamplerTest, UnseededSamplersUseTheZeroKey) {
  RandomSampler a;
  RandomSampler b(std::nullopt);
  RandomSampler seeded_zero(std::optional<std::uint64_t>{0});
  ChaCha12Rng zero;
  ChaCha12Rng seed_zero = ChaCha12Rng::seed_from_u64(0);
  for (int i = 0; i < 5; ++i) {
    const double expected = zero.uniform_f64(0, 1);
    EXPECT_EQ(sample(a, F(0, 1)), expected);
    EXPECT_EQ(sample(b, F(0, 1)), expected);
    EXPECT_EQ(sample(seeded_zero, F(0, 1)), seed_zero.uniform_f64(0, 1));
  }
}

// Every domain here has one value: F(1, 1.4, 0.5) has grid points 1 and 1.5 but 1.5 lies above
// 1.4, and I(1, 2, 5) has a step wider than its range. Such draws never touch the generator, so
// with_singles stays in step with without over all three rounds.
TEST(RandomSamplerTest, SingleValuesDoNotAdvanceTheSequence) {
  RandomSampler with_singles = RandomSampler::seed_from_u64(7);
  RandomSampler without = RandomSampler::seed_from_u64(7);
  const Distribution singles[] = {F(2.5, 2.5), F(1, 1.4, 0.5), I(3, 3), I(1, 2, 5), C(1)};
  const double single_values[] = {2.5, 1.0, 3.0, 1.0, 0.0};
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < std::size(singles); ++i) {
      EXPECT_EQ(sample(with_singles, singles[i]), single_values[i]);
    }
    EXPECT_EQ(sample(with_singles, F(0, 1)), sample(without, F(0, 1)));
    EXPECT_EQ(sample(with_singles, I(0, 100)), sample(without, I(0, 100)));
  }
}

// Every value a stepped or discrete domain may give, and that all of them do
// come up within a few thousand draws.
TEST(RandomSamplerTest, DiscreteDomainsGiveExactlyTheirGrid) {
  struct Case {
    Distribution d;
    std::set<double> values;
  };
  // I(0, 10, 3) gives floor(10 / 3) + 1 = 4 points. In F(0.8, 0.85, 0.05) the width is just below
  // 0.05 in doubles, so a plain floor of width over step would leave one point; both are expected,
  // so the count allows for that rounding. I(kI64Min, kI64Max, kI64Max) lands on kI64Min, kI64Min
  // + kI64Max = -1 and -1 + kI64Max = kI64Max - 1.
  const Case cases[] = {
      {I(0, 10, 3), {0, 3, 6, 9}},
      {F(0, 1, 0.25), {0, 0.25, 0.5, 0.75, 1}},
      {C(3), {0, 1, 2}},
      // Two grid points is not a single value: both come up.
      {F(1, 1.5, 0.5), {1, 1.5}},
      // The top grid point lies on the bound up to rounding: it is drawn, and
      // exactly as the bound, never 1.2000000000000002.
      {F(-3.2, 1.2, 0.4),
       {-3.2, -2.8000000000000003, -2.4000000000000004, -2.0, -1.6, -1.2000000000000002, -0.7999999999999998,
        -0.3999999999999999, 0.0, 0.3999999999999999, 0.7999999999999998, 1.2}},
      {F(3.4, 7.6, 0.7),
       {3.4, 4.1, 4.8, 5.5, 6.199999999999999, 6.9, 7.6}},
      {F(0.8, 0.85, 0.05), {0.8, 0.85}},
      // An off-grid upper bound is never reached.
      {F(0, 1, 0.3), {0, 0.3, 0.6, 0.8999999999999999}},
      {I(-7, -1, 2), {-7, -5, -3, -1}},
      {I(1, 10, 3, true), {1, 4, 7, 10}},
      {I(kI64Min, kI64Max, kI64Max), {static_cast<double>(kI64Min), -1.0, static_cast<double>(kI64Max - 1)}},
  };
  RandomSampler sampler = RandomSampler::seed_from_u64(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d.debug_string());
    std::set<double> seen;
    for (int i = 0; i < 4000; ++i) seen.insert(sample(sampler, c.d));
    EXPECT_EQ(seen, c.values);
  }
}

TEST(RandomSamplerTest, ContinuousDomainsStayInBounds) {
  struct Case {
    Distribution d;
    bool high_allowed;  // whether the upper bound itself may come up
  };
  // Only the three unstepped cases have high_allowed false, and all three are float domains, so
  // as_float() below is never null where it is read. The generator test shows uniform_f64 alone
  // throws for a width that overflows, so the full-double case passes only through the sampler's
  // own handling of that width.
  const Case cases[] = {
      {F(0, 1), false},
      {F(-1e300, 1e300), false},
      // The width overflows, or the grid has more points than 64 bits count.
      {F(-1.7976931348623157e308, 1.7976931348623157e308), false},
      {F(-1.7e308, 1.7e308, 1e307), true},
      {F(0, 1e10, 1e-10), true},
      {F(0, 1, 5e-324), true},
      {F(5e-324, 1e-323, std::nullopt, true), true},
      {F(5e-324, 1.7976931348623157e308, 5e-324, true), true},
      {F(1e-3, 1e3, std::nullopt, true), true},
      {F(0.1, 10, 0.1, true), true},
      {F(1, 1000, 7, true), true},
      {I(1, 1000, 1, true), true},
      {I(kI64Min, kI64Max), true},
      {I(1, kI64Max, 1, true), true},
  };
  RandomSampler sampler = RandomSampler::seed_from_u64(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d.debug_string());
    for (int i = 0; i < 5000; ++i) {
      const double v = sample(sampler, c.d);
      ASSERT_TRUE(c.d.contains(v)) << v;
      if (!c.high_allowed) {
        ASSERT_LT(v, c.d.as_float()->high);
      }
      // Integer results must be whole numbers, and in a stepped linear domain their offset from
      // low must be a multiple of the step; log domains are not held to the grid here.
      if (const auto* integer = c.d.as_int()) {
        ASSERT_EQ(v, std::floor(v));
        if (integer->step > 1 && !integer->log) {
          ASSERT_EQ(std::fmod(v - static_cast<double>(integer->low), static_cast<double>(integer->step)), 0.0);
        }
      }
    }
  }
}

// Each refusal must carry the SamplerError kind, the message "Cannot sample from <debug string>:
// <reason>" and the sampler's source file. It must also match what check_sampling_domain gives on
// its own. F(1, 1, -1.0) and log F(0, 0) show a single value gets no exemption from the step or
// log rules.
TEST(RandomSamplerTest, InvalidDomainsAreRefusedBeforeTheGenerator) {
  struct Case {
    Distribution d;
    const char* reason;
  };
  const Case cases[] = {
      {F(1, 0), "low is greater than high"},
      {F(1, 0, 0.5), "low is greater than high"},
      {F(kNaN, 1), "bounds must be finite"},
      {F(0, kNaN), "bounds must be finite"},
      {F(0, kInf), "bounds must be finite"},
      {F(-kInf, -kInf), "bounds must be finite"},
      {F(0, 1, 0.0), "step must be finite and greater than 0"},
      {F(0, 1, -0.25), "step must be finite and greater than 0"},
      {F(0, 1, kNaN), "step must be finite and greater than 0"},
      {F(0, 1, kInf), "step must be finite and greater than 0"},
      {F(1, 1, -1.0), "step must be finite and greater than 0"},
      {F(0, 1, std::nullopt, true), "log scale needs low > 0"},
      {F(-1, 1, 0.5, true), "log scale needs low > 0"},
      {F(0, 0, std::nullopt, true), "log scale needs low > 0"},
      {I(0, 10, 0), "step must be at least 1"},
      {I(0, 10, -2), "step must be at least 1"},
      {I(10, 0), "low is greater than high"},
      {I(kI64Max, kI64Min, kI64Max), "low is greater than high"},
      {I(0, 10, 1, true), "log scale needs low > 0"},
      {I(-5, 10, 1, true), "log scale needs low > 0"},
      {C(0), "cardinality must be at least 1"},
  };
  RandomSampler sampler = RandomSampler::seed_from_u64(11);
  ChaCha12Rng twin = ChaCha12Rng::seed_from_u64(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d.debug_string());
    const Result<double> v = sampler.sample_independent(SamplerContext{}, SharedStorage{}, "x", c.d);
    ASSERT_ERROR(v, ErrorKind::SamplerError, "Cannot sample from " + c.d.debug_string() + ": " + c.reason);
    EXPECT_STREQ(v.error().location().file, "volmera_core/src/sampler");
    EXPECT_EQ(check_sampling_domain(c.d).error().message(), v.error().message());
  }
  // Nothing was drawn and the generator still works.
  EXPECT_EQ(sample(sampler, F(0, 1)), twin.uniform_f64(0, 1));
}

// The check accepts a single-value float, a log domain with a step, the full int64 range, a log
// int whose step is kI64Max, and a categorical at the uint64 maximum.
TEST(RandomSamplerTest, DomainCheckAcceptsTheDataModel) {
  const Distribution valid[] = {F(0, 1),         F(-1, -1),      F(0, 1, 0.1),     F(1e-9, 1e9, std::nullopt, true),
                                F(2, 3, 0.5, true), I(kI64Min, kI64Max), I(1, kI64Max, kI64Max, true), C(1),
                                C(std::numeric_limits<std::uint64_t>::max())};
  for (const Distribution& d : valid) {
    SCOPED_TRACE(d.debug_string());
    EXPECT_TRUE(check_sampling_domain(d).has_value());
  }
}

// The failure comes back as a SamplerError result rather than a thrown exception. Its message
// joins the sampler's prefix with the lock's poisoned-lock text.
TEST(RandomSamplerTest, PoisonedGeneratorFailsDrawsButNotSingleValues) {
  RandomSampler sampler = RandomSampler::seed_from_u64(1);
  RandomSamplerTestPeer::poison(sampler);
  const Result<double> v = sampler.sample_independent(SamplerContext{}, SharedStorage{}, "x", F(0, 1));
  ASSERT_ERROR(v, ErrorKind::SamplerError, "Failed to acquire RNG guard: poisoned lock: another task failed inside");
  EXPECT_STREQ(v.error().location().file, "volmera_core/src/sampler");
  // Still unusable later; single values never touch the generator.
  EXPECT_FALSE(sampler.sample_independent(SamplerContext{}, SharedStorage{}, "x", C(4)).has_value());
  EXPECT_EQ(sample(sampler, I(5, 5)), 5.0);
}

// before_trial and after_trial succeed with empty inputs, joint sampling is reported unsupported,
// and sample_joint throws BrokenInvariant instead of returning an error.
TEST(RandomSamplerTest, InterfaceOperations) {
  RandomSampler sampler;
  EXPECT_FALSE(sampler.support_joint_sampling());
  EXPECT_TRUE(sampler.before_trial(SamplerContext{}, SharedStorage{}).has_value());
  EXPECT_TRUE(sampler.after_trial(SamplerContext{}, SharedStorage{}, TrialStateValues::complete({1.0})).has_value());
  EXPECT_THROW((void)sampler.sample_joint(SamplerContext{}, SharedStorage{}, SearchSpace{}), BrokenInvariant);
  // Reaching sample_joint touches no lock: the sampler keeps working.
  EXPECT_EQ(sample(sampler, F(0, 1)), ChaCha12Rng().uniform_f64(0, 1));
}

// The barrier releases all eight threads together so their draws interleave, and the jthreads join
// when the inner block ends, before results are read. Sorting both lists removes the order in
// which threads took the lock; what remains is whether the 16000 outputs are the twin's first
// 16000. A failed draw would add NaN and break the match.
TEST(RandomSamplerTest, ThreadsShareOneSequence) {
  constexpr int kThreads = 8;
  constexpr int kDraws = 2000;
  auto sampler = std::make_shared<RandomSampler>(std::optional<std::uint64_t>{99});
  std::vector<std::vector<double>> results(kThreads);
  std::barrier start(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kDraws; ++i) {
          results[t].push_back(
              sampler->sample_independent(SamplerContext{}, SharedStorage{}, "x", F(0, 1)).value_or(kNaN));
        }
      });
    }
  }
  // Every output of the shared sequence went to exactly one thread.
  std::vector<double> all;
  for (const auto& r : results) all.insert(all.end(), r.begin(), r.end());
  std::sort(all.begin(), all.end());
  ChaCha12Rng twin = ChaCha12Rng::seed_from_u64(99);
  std::vector<double> expected;
  for (int i = 0; i < kThreads * kDraws; ++i) expected.push_back(twin.uniform_f64(0, 1));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

// Fixed draws per seed, to catch any change in how draws consume the
// generator. Each line of the data file is a seed ("none" for an unseeded
// sampler) followed by the bit patterns of kGoldenDistributions drawn in
// order, twice over.
const std::vector<Distribution>& golden_distributions() {
  // Eleven domains mixing plain, stepped, log, full-range and single-value cases; C(1) never
  // touches the generator, so its column checks that it keeps yielding 0.
  static const std::vector<Distribution> kGoldenDistributions = {
      F(0, 1),
      F(-3.2, 1.2, 0.4),
      F(1e-5, 10, std::nullopt, true),
      F(0.1, 10, 0.1, true),
      I(0, 10, 3),
      I(1, 1000, 1, true),
      I(1, 1000, 7, true),
      I(kI64Min, kI64Max),
      C(5),
      C(1),
      F(3.4, 7.6, 0.7),
  };
  return kGoldenDistributions;
}

// Each value is written as the 16 hex digits of its bit pattern via bit_cast, so a change in the
// last bit shows; the buffer holds 16 digits plus the terminator. Two rounds of eleven give 22
// values after the seed.
std::string golden_line(std::optional<std::uint64_t> seed) {
  RandomSampler sampler(seed);
  std::ostringstream out;
  out << (seed ? std::to_string(*seed) : std::string("none"));
  for (int round = 0; round < 2; ++round) {
    for (const Distribution& d : golden_distributions()) {
      char buffer[17];
      std::snprintf(buffer, sizeof buffer, "%016llx",
                    static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(sample(sampler, d))));
      out << ' ' << buffer;
    }
  }
  return out.str();
}

// Blank lines and lines starting with # are skipped. The first space-separated field is the seed,
// read with stoull unless it is none, and the regenerated line must equal the stored one. Exactly
// five seed lines must be read, so a truncated file also fails.
TEST(RandomSamplerTest, GoldenSequences) {
  std::ifstream file(VOLMERA_TEST_DATA_DIR "/random_sampler_golden.txt");
  ASSERT_TRUE(file.is_open());
  std::string line;
  int checked = 0;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::string head = line.substr(0, line.find(' '));
    const std::optional<std::uint64_t> seed =
        head == "none" ? std::nullopt : std::optional<std::uint64_t>(std::stoull(head));
    EXPECT_EQ(golden_line(seed), line);
    ++checked;
  }
  EXPECT_EQ(checked, 5);
}

}  // namespace
}  // namespace volmera
