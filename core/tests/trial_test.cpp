/*
 * Tests the Trial handle against an in-memory storage and a scripted sampler. suggest chooses
 * between a fixed value, a joint (relative) value, a value already stored and a fresh sampler
 * draw, and sampled values are checked before they are written. Categorical labels, user
 * attributes and constraints are also stored through the handle. The TrialTest fixture creates one
 * study with one running trial, and make_trial wraps them with the fixture's current storage and
 * sampler, so a test that replaces sampler_ must do so before calling make_trial. Several table
 * loops call SetUp again to start each case from an empty trial. StoreCategoryLabelsTest drives
 * store_category_labels through a hooked storage to interleave another writer.
 */
#include "volmera/core/trial.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/error_matchers.hpp"
#include "support/engine_fakes.hpp"
#include "volmera/core/in_memory_storage.hpp"

namespace volmera {
namespace {

constexpr const char* kErrorFile = "volmera_core/tests/trial_test";
constexpr double kInf = std::numeric_limits<double>::infinity();
// The exact message each operation reports once the storage lock is poisoned; PoisonedStorageLock
// compares it for every call.
const std::string kPoisonedStorage = "Failed to acquire storage guard: poisoned lock: another task failed inside";

template <class T>
Status to_status(const Result<T>& result) {
  if (result) return {};
  return std::unexpected(result.error());
}

// A study with one RUNNING trial in an in-memory storage, and a handle on it
// built with whatever fixed and joint values the test wants.
class TrialTest : public ::testing::Test {
 protected:
  // Replaces both the storage and the sampler, so a handle made before a repeated SetUp still
  // points at the old ones. The new study minimizes and holds one new trial, whose ids are kept
  // for make_trial and the readers below.
  void SetUp() override {
    storage_ = make_shared_storage<InMemoryStorage>();
    sampler_ = std::make_shared<testing::ScriptedSampler>();
    auto guard = storage_->write();
    study_id_ = (*guard)->create_new_study("study", {Direction::Minimize}).value()->study_id;
    const PersistedTrial* trial = (*guard)->create_new_trial(study_id_).value();
    trial_id_ = trial->trial_id;
  }

  // Builds a fresh handle on the same stored trial on each call, which lets tests check what a
  // second handle sees. It takes whatever sampler_ holds at the time of the call.
  Trial make_trial(FixedParams fixed = {}, RelativeParams relative = {}) {
    return Trial(trial_id_, study_id_, 0, std::nullopt, std::nullopt, {Direction::Minimize}, storage_, sampler_,
                 std::move(relative), std::move(fixed));
  }

  // Returns a copy, so the result does not follow later writes; each reader takes the write guard.
  PersistedTrial stored_trial() {
    auto guard = storage_->write();
    return *(*guard)->get_trial(trial_id_).value();
  }
  AttrMap study_attrs() {
    auto guard = storage_->write();
    return (*guard)->get_study(study_id_).value()->attrs;
  }
  // Stores labels in the encoding category_labels_to_attrs gives, so suggest and
  // store_category_labels find them as if an earlier trial had written them.
  void store_labels(const std::string& name, const std::vector<CategoryLabel>& labels) {
    auto guard = storage_->write();
    ASSERT_TRUE((*guard)->set_study_attrs(study_id_, category_labels_to_attrs(name, labels), false));
  }
  // Marks the trial failed, so later writes through any handle report TrialAlreadyFinished.
  void finish_trial() {
    auto guard = storage_->write();
    ASSERT_TRUE((*guard)->set_trial_state_values(trial_id_, TrialStateValues::fail()));
  }

  SharedStorage storage_;
  std::shared_ptr<testing::ScriptedSampler> sampler_;
  StudyId study_id_ = 0;
  TrialId trial_id_ = 0;
};

TEST_F(TrialTest, SuggestPrecedence) {
  // The scripted sampler answers each domain's lower bound, so "sampler"
  // outcomes are recognisable.
  struct Case {
    const char* label;
    std::optional<CategoryLabel> fixed;
    std::optional<RelativeParam> relative;
    Distribution requested;
    double expected;
    bool sampled;
    Distribution stored;
  };
  const Distribution f01 = Distribution::make_float(0, 1);
  // A usable fixed value wins over a joint one. A joint value is used only when its distribution
  // equals the normalised request. Anything else goes to the sampler, which answers the lower
  // bound. A fixed float for an int domain is truncated toward zero (2.7 to 2, -2.7 to -2). A
  // fixed value outside the domain, of a non-numeric kind or not finite is ignored. The stored
  // distribution is the normalised one: 0..1 with step 0.3 keeps only the reachable top,
  // 0.8999999999999999.
  const Case cases[] = {
      {"fixed float used", CategoryLabel::of_float(0.5), std::nullopt, f01, 0.5, false, f01},
      {"fixed float out of range", CategoryLabel::of_float(0.5), std::nullopt, Distribution::make_float(0.6, 1), 0.6,
       true, Distribution::make_float(0.6, 1)},
      {"fixed float on the upper bound", CategoryLabel::of_float(1.0), std::nullopt, f01, 1.0, false, f01},
      {"fixed int for float", CategoryLabel::of_int(3), std::nullopt, Distribution::make_float(0, 5), 3.0, false,
       Distribution::make_float(0, 5)},
      {"fixed float truncated for int", CategoryLabel::of_float(2.7), std::nullopt, Distribution::make_int(0, 5), 2.0,
       false, Distribution::make_int(0, 5)},
      {"fixed negative float truncated toward zero", CategoryLabel::of_float(-2.7), std::nullopt,
       Distribution::make_int(-5, 5), -2.0, false, Distribution::make_int(-5, 5)},
      {"fixed int out of range", CategoryLabel::of_int(9), std::nullopt, Distribution::make_int(0, 5), 0.0, true,
       Distribution::make_int(0, 5)},
      {"fixed string for float ignored", CategoryLabel::of_string("a"), std::nullopt, f01, 0.0, true, f01},
      {"fixed bool for int ignored", CategoryLabel::of_bool(true), std::nullopt, Distribution::make_int(0, 1), 0.0,
       true, Distribution::make_int(0, 1)},
      {"fixed none ignored", CategoryLabel::none(), std::nullopt, f01, 0.0, true, f01},
      // NaN and infinities are ignored rather than truncated to some integer.
      {"fixed NaN for int ignored", CategoryLabel::of_float(std::nan("")), std::nullopt,
       Distribution::make_int(-3, 5), -3.0, true, Distribution::make_int(-3, 5)},
      {"fixed inf for int ignored", CategoryLabel::of_float(kInf), std::nullopt,
       Distribution::make_int(0, std::numeric_limits<std::int64_t>::max()), 0.0, true,
       Distribution::make_int(0, std::numeric_limits<std::int64_t>::max())},
      {"fixed inf for unbounded float ignored", CategoryLabel::of_float(kInf), std::nullopt,
       Distribution::make_float(0, kInf), 0.0, true, Distribution::make_float(0, kInf)},
      {"fixed wins over joint", CategoryLabel::of_float(0.5), RelativeParam{f01, 0.25}, f01, 0.5, false, f01},
      {"joint used for equal distribution", std::nullopt, RelativeParam{f01, 0.25}, f01, 0.25, false, f01},
      // The request is normalised to Int {0, 9, step 3} before the comparison.
      {"joint used after step normalisation", std::nullopt, RelativeParam{Distribution::make_int(0, 9, 3), 6.0},
       Distribution::make_int(0, 10, 3), 6.0, false, Distribution::make_int(0, 9, 3)},
      {"joint for other bounds ignored", std::nullopt, RelativeParam{f01, 0.25}, Distribution::make_float(0, 2), 0.0,
       true, Distribution::make_float(0, 2)},
      {"normalised distribution stored", std::nullopt, std::nullopt, Distribution::make_float(0, 1, 0.3), 0.0, true,
       Distribution::make_float(0, 0.8999999999999999, 0.3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();  // a fresh storage per case, so no distribution was recorded before
    FixedParams fixed;
    if (c.fixed) fixed.emplace("x", *c.fixed);
    // An unrelated fixed entry is present in every case, to show that suggest looks up only the
    // requested name.
    fixed.emplace("other", CategoryLabel::of_float(0.75));
    RelativeParams relative;
    if (c.relative) relative.emplace("x", *c.relative);
    Trial trial = make_trial(std::move(fixed), std::move(relative));

    auto value = trial.suggest("x", c.requested);
    ASSERT_TRUE(value.has_value()) << value.error().to_string();
    EXPECT_EQ(*value, c.expected);
    // A sampled case must draw exactly once, and the sampler must receive the normalised
    // distribution; every other case must not call the sampler at all.
    EXPECT_EQ(sampler_->independent_calls().size(), c.sampled ? 1u : 0u);
    if (c.sampled) {
      EXPECT_EQ(sampler_->independent_calls()[0].second, c.stored);
    }
    const PersistedTrial stored = stored_trial();
    // Whatever the source of the value, both it and the normalised distribution are written to the
    // trial.
    EXPECT_EQ(stored.params.at("x"), c.expected);
    EXPECT_EQ(stored.distributions.at("x"), c.stored);
  }
}

TEST_F(TrialTest, SamplerContextAndNoLockHeld) {
  Trial trial = make_trial();
  ASSERT_TRUE(trial.suggest("x", Distribution::make_float(0, 1)));
  ASSERT_EQ(sampler_->independent_calls().size(), 1u);
  // The sampler records whether the storage lock was held while it ran; the handle must not hold
  // the storage guard while asking it.
  EXPECT_FALSE(sampler_->locked_during_call());
}

TEST_F(TrialTest, SuggestingANameAgainKeepsItsStoredValue) {
  double next = 0.0;
  sampler_ = std::make_shared<testing::ScriptedSampler>(
      [&next](std::string_view, const Distribution& d) -> Result<double> { return d.as_int() ? 3.0 : next += 0.25; });
  Trial trial = make_trial();
  const Distribution f01 = Distribution::make_float(0, 1);
  ASSERT_EQ(trial.suggest("x", f01).value(), 0.25);
  // The same domain, also through another handle of the trial: no draw.
  EXPECT_EQ(trial.suggest("x", f01).value(), 0.25);
  EXPECT_EQ(make_trial().suggest("x", Distribution::make_float(0, 1)).value(), 0.25);
  EXPECT_EQ(sampler_->independent_calls().size(), 1u);
  EXPECT_EQ(stored_trial().params.at("x"), 0.25);

  // Another domain for the name draws and stores again.
  EXPECT_EQ(trial.suggest("x", Distribution::make_float(0, 2)).value(), 0.5);
  EXPECT_EQ(sampler_->independent_calls().size(), 2u);
  EXPECT_EQ(stored_trial().params.at("x"), 0.5);
  EXPECT_EQ(stored_trial().distributions.at("x"), Distribution::make_float(0, 2));

  // Equal after step normalisation: Int {0, 10, step 3} is stored as {0, 9, step 3}.
  ASSERT_EQ(trial.suggest("n", Distribution::make_int(0, 10, 3)).value(), 3.0);
  EXPECT_EQ(trial.suggest("n", Distribution::make_int(0, 9, 3)).value(), 3.0);
  // Three draws in total: two for x, one per domain, and one for n.
  EXPECT_EQ(sampler_->independent_calls().size(), 3u);
}

TEST_F(TrialTest, FixedCategoricalNeedsAStoredLabel) {
  struct Case {
    const char* label;
    bool store_labels;
    CategoryLabel fixed;
    double expected;
    bool sampled;
  };
  // The labels stored below are a, b, 3, NaN and 0.0, at indices 0 to 4. A found fixed label
  // yields its index without sampling; otherwise the sampler answers the lower bound 0. A float
  // 3.0 does not match the int 3, so the kind counts as well as the text.
  const Case cases[] = {
      {"label found", true, CategoryLabel::of_string("b"), 1.0, false},
      {"int label found", true, CategoryLabel::of_int(3), 2.0, false},
      {"label not among the stored ones", true, CategoryLabel::of_string("z"), 0.0, true},
      {"same text, other kind", true, CategoryLabel::of_float(3.0), 0.0, true},
      {"no stored labels", false, CategoryLabel::of_string("b"), 0.0, true},
      // A NaN choice is found by its stored text, though unequal to itself.
      {"NaN label found", true, CategoryLabel::of_float(std::nan("")), 3.0, false},
      {"negative zero finds zero", true, CategoryLabel::of_float(-0.0), 4.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    if (c.store_labels) {
      store_labels("c", {CategoryLabel::of_string("a"), CategoryLabel::of_string("b"), CategoryLabel::of_int(3),
                         CategoryLabel::of_float(std::nan("")), CategoryLabel::of_float(0.0)});
    }
    Trial trial = make_trial({{"c", c.fixed}});
    auto value = trial.suggest("c", Distribution::make_categorical(5));
    ASSERT_TRUE(value.has_value()) << value.error().to_string();
    EXPECT_EQ(*value, c.expected);
    EXPECT_EQ(sampler_->independent_calls().size(), c.sampled ? 1u : 0u);
  }
}

TEST_F(TrialTest, RefusesSamplerValuesOutsideTheDistribution) {
  struct Case {
    const char* label;
    Distribution distribution;
    double returned;
    bool joint;
  };
  const Case cases[] = {
      {"above float", Distribution::make_float(0, 1), 1.5, false},
      {"NaN", Distribution::make_float(0, 1), std::nan(""), false},
      {"below int", Distribution::make_int(2, 5), 1.0, false},
      {"negative index", Distribution::make_categorical(3), -1.0, false},
      {"index past the end", Distribution::make_categorical(3), 3.0, false},
      {"joint value outside", Distribution::make_float(0, 1), 2.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    // The sampler returns the case's value for every request. It captures c by reference and is
    // used only within this iteration.
    sampler_ = std::make_shared<testing::ScriptedSampler>(
        [&](std::string_view, const Distribution&) -> Result<double> { return c.returned; });
    RelativeParams relative;
    // In the joint case the relative value's distribution equals the request, so the joint value
    // is taken, and it is checked against the domain just like a sampled one.
    if (c.joint) relative.emplace("x", RelativeParam{c.distribution, c.returned});
    Trial trial = make_trial({}, std::move(relative));
    auto value = trial.suggest("x", c.distribution);
    ASSERT_ERROR_KIND(value, ErrorKind::SamplerError);
    // A refused value leaves no parameter in the stored trial.
    EXPECT_TRUE(stored_trial().params.empty());
  }
  SetUp();
  sampler_ = std::make_shared<testing::ScriptedSampler>(
      [](std::string_view, const Distribution&) -> Result<double> { return 1.5; });
  auto value = make_trial().suggest("x", Distribution::make_float(0, 1));
  ASSERT_FALSE(value.has_value());
  // The message shows the returned number, the parameter name and the distribution in its printed
  // form.
  EXPECT_EQ(value.error().message(),
            "The sampler returned 1.5 for parameter 'x', which is not contained in the distribution "
            "Float { low: 0.0, high: 1.0, step: None, log: false }.");
}

TEST_F(TrialTest, StorageAndSamplerErrorsPassThrough) {
  sampler_ = std::make_shared<testing::ScriptedSampler>(
      [](std::string_view name, const Distribution&) -> Result<double> {
        // VOLMERA_ERROR records its call site, so the location check below shows that the handle
        // passes the sampler's error through with its own location.
        if (name == "broken") return VOLMERA_ERROR(ErrorKind::SamplerError, "no luck");
        return 0.0;
      });
  Trial trial = make_trial();
  auto broken = trial.suggest("broken", Distribution::make_float(0, 1));
  ASSERT_ERROR(broken, ErrorKind::SamplerError, "no luck");
  EXPECT_STREQ(broken.error().location().file, "volmera_core/tests/trial_test");

  ASSERT_TRUE(trial.suggest("x", Distribution::make_float(0, 1)));
  // "x" was stored as a float 0..1, so asking for it as an int is refused with
  // IncompatibleDistribution.
  auto incompatible = trial.suggest("x", Distribution::make_int(0, 1));
  ASSERT_ERROR_KIND(incompatible, ErrorKind::IncompatibleDistribution);

  finish_trial();
  // After finish_trial, suggesting even a new name fails with TrialAlreadyFinished.
  auto finished = trial.suggest("y", Distribution::make_float(0, 1));
  ASSERT_ERROR_KIND(finished, ErrorKind::TrialAlreadyFinished);
}

TEST_F(TrialTest, PoisonedStorageLock) {
  Trial trial = make_trial({{"c", CategoryLabel::of_string("a")}});
  // Poisoned after the handle exists; every call in the table must fail with the poison message,
  // located in the trial source.
  testing::poison(*storage_);
  struct Case {
    const char* label;
    Status status;
    ErrorKind kind;
  };
  const std::vector<CategoryLabel> labels{CategoryLabel::of_string("a")};
  // The statuses are computed while the array is built, so each call runs after the poisoning.
  // suggest_categorical_enum reports the same message, but under ErrorKind::Unexpected. The fixed
  // categorical case fails as a storage error although "c" has a fixed label.
  const Case cases[] = {
      {"suggest", to_status(trial.suggest("x", Distribution::make_float(0, 1))), ErrorKind::StorageError},
      {"fixed categorical", to_status(trial.suggest("c", Distribution::make_categorical(1))),
       ErrorKind::StorageError},
      {"suggest_categorical_enum", to_status(trial.suggest_categorical_enum("c", labels)), ErrorKind::Unexpected},
      {"set_user_attr", trial.set_user_attr("k", "v"), ErrorKind::StorageError},
      {"set_user_attrs", trial.set_user_attrs({{"k", "v"}}), ErrorKind::StorageError},
      {"set_constraints", trial.set_constraints({{"c", 1.0}}), ErrorKind::StorageError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_FALSE(c.status.has_value());
    EXPECT_EQ(c.status.error().kind(), c.kind);
    EXPECT_EQ(c.status.error().message(), kPoisonedStorage);
    EXPECT_STREQ(c.status.error().location().file, "volmera_core/src/trial");
  }
  // Failed attribute writes leave the handle's cache of user attributes empty.
  EXPECT_TRUE(trial.get_user_attrs().empty());
}

TEST_F(TrialTest, SuggestCategoricalWritesLabelsOnceAndReturnsTheChosenLabel) {
  sampler_ = std::make_shared<testing::ScriptedSampler>(
      [](std::string_view, const Distribution&) -> Result<double> { return 1.0; });
  const std::vector<CategoryLabel> labels{CategoryLabel::of_string("x"), CategoryLabel::of_float(0.5),
                                          CategoryLabel::none()};
  Trial trial = make_trial();
  auto chosen = trial.suggest_categorical_enum("c", labels);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().to_string();
  EXPECT_EQ(*chosen, &labels[1]);  // a pointer into the given list
  // The labels are written to the study attributes in the encoding category_labels_to_attrs gives,
  // and the trial records a categorical distribution with one choice per label.
  EXPECT_EQ(study_attrs(), category_labels_to_attrs("c", labels));
  EXPECT_EQ(stored_trial().distributions.at("c"), Distribution::make_categorical(3));

  // The same labels again (from another handle of the study): nothing changes.
  const std::vector<CategoryLabel> again = labels;
  // A second parameter name given the same labels also succeeds through the same handle.
  auto second = trial.suggest_categorical_enum("d", again);
  ASSERT_TRUE(second.has_value());
  auto same = make_trial().suggest_categorical_enum("c", again);
  ASSERT_TRUE(same.has_value()) << same.error().to_string();
  // The result points into the list passed to this call, again, not into the list first stored.
  EXPECT_EQ(*same, &again[1]);
}

// Choices compare as stored: a NaN choice (unequal to itself as a number) is
// the same choice again, and so is -0.0 for a stored 0.0; the stored labels
// stay as first written.
TEST_F(TrialTest, SuggestCategoricalAcceptsItsOwnChoicesAgain) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<CategoryLabel> first{CategoryLabel::of_float(nan), CategoryLabel::of_float(0.0),
                                         CategoryLabel::none()};
  ASSERT_TRUE(make_trial().suggest_categorical_enum("c", first));
  // A snapshot of the study attributes after the first write; every later call must leave them
  // unchanged.
  const AttrMap before = study_attrs();

  struct Case {
    const char* label;
    std::vector<CategoryLabel> labels;
  };
  const Case cases[] = {
      {"the same list", first},
      {"negative zero",
       {CategoryLabel::of_float(nan), CategoryLabel::of_float(-0.0), CategoryLabel::none()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto chosen = make_trial().suggest_categorical_enum("c", c.labels);
    ASSERT_TRUE(chosen.has_value()) << chosen.error().to_string();
    EXPECT_EQ(study_attrs(), before);
  }
  // A NaN of another bit pattern is stored as another text: another choice.
  const std::vector<CategoryLabel> other_nan{CategoryLabel::of_float(-nan), CategoryLabel::of_float(0.0),
                                             CategoryLabel::none()};
  auto refused = make_trial().suggest_categorical_enum("c", other_nan);
  ASSERT_ERROR_KIND(refused, ErrorKind::IncompatibleDistribution);
  EXPECT_EQ(study_attrs(), before);
}

TEST_F(TrialTest, SuggestCategoricalRefusesOtherLabelsWithoutWriting) {
  const std::vector<CategoryLabel> first{CategoryLabel::of_string("x"), CategoryLabel::of_string("y"),
                                         CategoryLabel::of_string("z")};
  ASSERT_TRUE(make_trial().suggest_categorical_enum("c", first));
  const AttrMap before = study_attrs();

  struct Case {
    const char* label;
    std::vector<CategoryLabel> labels;
  };
  // Every variant of the stored list is refused, including a prefix, an extension, a reordering
  // and an empty list, with one fixed message.
  const Case cases[] = {
      // Writing these would relabel the values earlier trials stored.
      {"same length, other labels",
       {CategoryLabel::of_string("a"), CategoryLabel::of_string("b"), CategoryLabel::of_string("c")}},
      {"shorter", {CategoryLabel::of_string("a"), CategoryLabel::of_string("b")}},
      {"shorter prefix", {CategoryLabel::of_string("x"), CategoryLabel::of_string("y")}},
      {"longer",
       {CategoryLabel::of_string("x"), CategoryLabel::of_string("y"), CategoryLabel::of_string("z"),
        CategoryLabel::of_string("w")}},
      {"reordered", {CategoryLabel::of_string("y"), CategoryLabel::of_string("x"), CategoryLabel::of_string("z")}},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto chosen = make_trial().suggest_categorical_enum("c", c.labels);
    ASSERT_ERROR_KIND(chosen, ErrorKind::IncompatibleDistribution);
    EXPECT_EQ(chosen.error().message(),
              "The choices of the categorical parameter 'c' differ from the choices stored for it in the study.");
    EXPECT_EQ(study_attrs(), before);
  }
  // Only the first, accepted call drew from the sampler; the refusals happen before any sampling.
  EXPECT_EQ(sampler_->independent_calls().size(), 1u);
}

// The label rule the trial handle and the Python storage classes share.
TEST_F(TrialTest, StoreCategoryLabelsStoresOnceAndComparesAfterwards) {
  const auto s = [](const char* text) { return CategoryLabel::of_string(text); };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* label;
    std::optional<std::vector<CategoryLabel>> stored;
    std::vector<CategoryLabel> given;
    bool same;
  };
  // store_category_labels reports whether the given labels equal the stored ones. With nothing
  // stored, it writes the given labels and reports true, even for an empty list.
  const Case cases[] = {
      {"nothing stored", std::nullopt, {s("a"), s("b")}, true},
      {"nothing stored, no choices", std::nullopt, {}, true},
      {"the same choices", std::vector{s("a"), s("b")}, {s("a"), s("b")}, true},
      {"a NaN choice is itself again", std::vector{CategoryLabel::of_float(nan)}, {CategoryLabel::of_float(nan)},
       true},
      {"other choices", std::vector{s("a"), s("b")}, {s("a"), s("c")}, false},
      {"a prefix of the stored choices", std::vector{s("a"), s("b")}, {s("a")}, false},
      {"more than the stored choices", std::vector{s("a"), s("b")}, {s("a"), s("b"), s("c")}, false},
      {"no choices for stored ones", std::vector{s("a")}, {}, false},
  };
  // Takes the write guard and calls store_category_labels on the guarded storage. The study id is
  // a parameter so that the final check can name a study that does not exist.
  const auto store = [this](StudyId study_id, const std::vector<CategoryLabel>& given) {
    auto guard = storage_->write();
    return store_category_labels(**guard, study_id, "c", given);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetUp();
    if (c.stored) store_labels("c", *c.stored);
    const AttrMap before = study_attrs();
    auto same = store(study_id_, c.given);
    ASSERT_TRUE(same.has_value()) << same.error().to_string();
    EXPECT_EQ(*same, c.same);
    // Stored labels are never rewritten; new ones are stored whole.
    EXPECT_EQ(study_attrs(), c.stored ? before : category_labels_to_attrs("c", c.given));
  }
  // After the last SetUp the storage holds one study, so study_id_ + 1 names none and the call
  // fails with StudyNotFound.
  auto missing = store(study_id_ + 1, {s("a")});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::StudyNotFound);
}

// Found labels are not written again; a writer that stores labels between
// this one's look and its write decides what the study holds.
TEST(StoreCategoryLabelsTest, WritesOnlyWhatItDidNotFindAndYieldsToAnEarlierWriter) {
  const std::vector<CategoryLabel> mine{CategoryLabel::of_string("a"), CategoryLabel::of_string("b")};
  const std::vector<CategoryLabel> theirs{CategoryLabel::of_string("a"), CategoryLabel::of_string("z")};
  struct Case {
    const char* label;
    std::optional<std::vector<CategoryLabel>> stored_meanwhile;
    bool same;
  };
  const Case cases[] = {
      {"nobody else", std::nullopt, true},
      {"another writer stored the same choices", mine, true},
      {"another writer stored other choices", theirs, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // HookedStorage calls the hook with each operation's name before running it. Returning nullopt
    // lets the operation go ahead without an injected error.
    testing::HookedStorage storage;
    const StudyId study_id = storage.create_new_study("s", {Direction::Minimize}).value()->study_id;
    std::size_t writes = 0;
    storage.set_hook([&](std::string_view operation) -> std::optional<Error> {
      if (operation != "set_category_labels") return std::nullopt;
      // On the first label write only, the hook stores the other writer's labels straight into the
      // inner storage, just before this call's own write proceeds.
      if (++writes == 1 && c.stored_meanwhile) {
        EXPECT_TRUE(storage.inner().set_category_labels(study_id, "c", *c.stored_meanwhile));
      }
      return std::nullopt;
    });
    // When another writer got in first, its labels stay, and the result tells whether they equal
    // mine; exactly one write is attempted in every case.
    EXPECT_EQ(store_category_labels(storage, study_id, "c", mine).value(), c.same);
    EXPECT_EQ(writes, 1u);
    EXPECT_EQ(storage.get_category_labels(study_id, "c", 2).value(), c.stored_meanwhile.value_or(mine));
    // Found again, the same choices are not written again; other stored
    // choices are tried (and refused) once more.
    EXPECT_EQ(store_category_labels(storage, study_id, "c", mine).value(), c.same);
    // writes reaches 2 only in the case where the stored choices differ from mine; matching stored
    // choices cause no second write.
    EXPECT_EQ(writes, c.same ? 1u : 2u);
  }
}

TEST_F(TrialTest, UserAttrsCacheOnlyWhatThisHandleSet) {
  {
    auto guard = storage_->write();
    AttrMap pre;
    // Written straight into storage rather than through the handle, so the attribute is stored but
    // absent from the handle's cache.
    pre.emplace(AttrKey::user("from_enqueue"), "1");
    ASSERT_TRUE((*guard)->set_trial_attrs(trial_id_, pre, false));
  }
  Trial trial = make_trial();
  EXPECT_TRUE(trial.get_user_attrs().empty());
  ASSERT_TRUE(trial.set_user_attr("a", "1"));
  ASSERT_TRUE(trial.set_user_attr("a", "2"));
  ASSERT_TRUE(trial.set_user_attrs({{"b", "3"}, {"c", "4"}}));
  const std::map<std::string, std::string> expected{{"a", "2"}, {"b", "3"}, {"c", "4"}};
  // The cache holds only this handle's writes, with the later value of "a" replacing the earlier
  // one.
  EXPECT_EQ(trial.get_user_attrs(), expected);

  const PersistedTrial stored = stored_trial();
  EXPECT_EQ(stored.attrs.at(AttrKey::user("a")), "2");
  EXPECT_EQ(stored.attrs.at(AttrKey::user("c")), "4");
  EXPECT_EQ(stored.attrs.at(AttrKey::user("from_enqueue")), "1");
  // User attributes are stored under user keys; no system key of the same name is created.
  EXPECT_FALSE(stored.attrs.contains(AttrKey::system("a")));

  finish_trial();
  auto failed = trial.set_user_attr("d", "5");
  ASSERT_ERROR_KIND(failed, ErrorKind::TrialAlreadyFinished);
  auto failed_many = trial.set_user_attrs({{"e", "6"}});
  ASSERT_FALSE(failed_many.has_value());
  // Failed writes after the trial finished leave the cache as it was.
  EXPECT_EQ(trial.get_user_attrs(), expected);
}

TEST_F(TrialTest, ConstraintsAreStoredAsPlainFloats) {
  Trial trial = make_trial();
  // An empty constraint name is accepted and stored under the bare prefix.
  ASSERT_TRUE(trial.set_constraints({{"c1", 0.5}, {"c2", -1.0}, {"big", 1e20}, {"", 0.00001}}));
  const PersistedTrial stored = stored_trial();
  // Values are written in plain decimal without an exponent: 1e20 as twenty-one digits, 1e-5 as
  // "0.00001" and -1.0 as "-1". constraints() parses them back to doubles.
  EXPECT_EQ(stored.attrs.at(AttrKey::system("constraints:c1")), "0.5");
  EXPECT_EQ(stored.attrs.at(AttrKey::system("constraints:c2")), "-1");
  EXPECT_EQ(stored.attrs.at(AttrKey::system("constraints:big")), "100000000000000000000");
  EXPECT_EQ(stored.attrs.at(AttrKey::system("constraints:")), "0.00001");
  auto read_back = stored.constraints();
  ASSERT_TRUE(read_back.has_value());
  EXPECT_EQ(read_back->at("c2"), -1.0);
}

TEST_F(TrialTest, NaNConstraintStoresNothing) {
  Trial trial = make_trial();
  // "a" is valid, yet nothing is stored: every value is checked before any write.
  auto status = trial.set_constraints({{"a", 1.0}, {"b", std::nan("")}});
  ASSERT_ERROR(status, ErrorKind::Unexpected, "The constraint value of 'b' should not be NaN.");
  EXPECT_TRUE(stored_trial().attrs.empty());
}

TEST_F(TrialTest, ConstraintSetTwiceWarnsAndStoresNone) {
  Trial trial = make_trial();
  ASSERT_TRUE(trial.set_constraints({{"c1", 1.0}}));
  ::testing::internal::CaptureStderr();
  // New names on both sides of c1 stay unstored: the whole set is dropped when any name is already
  // set, and the call still succeeds after printing one warning to stderr.
  auto status = trial.set_constraints({{"c0_new", 2.0}, {"c1", 3.0}, {"c9_new", 4.0}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(status.has_value());
  EXPECT_EQ(err, "Warning: The constraint 'c1' is already set. No constraint was updated.\n");
  const PersistedTrial stored = stored_trial();
  EXPECT_EQ(stored.attrs.at(AttrKey::system("constraints:c1")), "1");
  EXPECT_FALSE(stored.attrs.contains(AttrKey::system("constraints:c0_new")));
  EXPECT_FALSE(stored.attrs.contains(AttrKey::system("constraints:c9_new")));
}

}  // namespace
}  // namespace volmera
