/*
 * Tests the persisted trial and study records: what make gives, that copies own their maps, and
 * what validate checks and in which order. It also covers how constraints and category labels are
 * read back from system attributes, the whole-study check of completed trials, and trial state
 * codes. Failures are compared by error kind, exact message and source file through ASSERT_ERROR.
 */
#include "support/error_matchers.hpp"
#include "volmera/core/record.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace volmera {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// make leaves a trial RUNNING with no timestamps and empty maps; a study keeps its directions in
// the order given.
TEST(PersistedTrialTest, MakeGivesAnEmptyRunningRecord) {
  const PersistedTrial t = PersistedTrial::make(7, 3, 2);
  EXPECT_EQ(t.trial_id, 7U);
  EXPECT_EQ(t.study_id, 3U);
  EXPECT_EQ(t.number, 2U);
  EXPECT_EQ(t.state, TrialStateValues::running());
  EXPECT_FALSE(t.datetime_start.has_value());
  EXPECT_FALSE(t.datetime_complete.has_value());
  EXPECT_TRUE(t.params.empty());
  EXPECT_TRUE(t.distributions.empty());
  EXPECT_TRUE(t.intermediate_values.empty());
  EXPECT_TRUE(t.attrs.empty());

  const PersistedStudy s = PersistedStudy::make(4, "s", {Direction::Minimize, Direction::Maximize});
  EXPECT_EQ(s.study_id, 4U);
  EXPECT_EQ(s.name, "s");
  EXPECT_EQ(s.directions, (std::vector<Direction>{Direction::Minimize, Direction::Maximize}));
  EXPECT_TRUE(s.attrs.empty());
}

// Changing the copy's params and attrs leaves the original's entries as they were, so the maps are
// held by value.
TEST(PersistedTrialTest, CopiesAreDeep) {
  PersistedTrial original = PersistedTrial::make(1, 1, 0);
  original.params["x"] = 0.5;
  original.attrs[AttrKey::user("record_test:k")] = "v";
  PersistedTrial copy = original;
  copy.params["x"] = 0.25;
  copy.attrs[AttrKey::user("record_test:k")] = "w";
  EXPECT_EQ(original.params.at("x"), 0.5);
  EXPECT_EQ(original.attrs.at(AttrKey::user("record_test:k")), "v");
}

// params and distributions replace those of a fresh record before validate runs.
struct ValidateCase {
  const char* name;
  TrialStateValues state;
  std::map<std::string, double> params;
  std::map<std::string, Distribution> distributions;
  const char* error;  // nullptr when valid
};

TEST(PersistedTrialTest, Validate) {
  const auto f01 = Distribution::make_float(0, 1);
  const ValidateCase cases[] = {
      {"empty", TrialStateValues::running(), {}, {}, nullptr},
      {"complete without values", TrialStateValues::complete({}), {}, {}, nullptr},
      // The number of values is not compared with anything here.
      {"complete", TrialStateValues::complete({1.0, 2.0, 3.0}), {{"x", 0.5}}, {{"x", f01}}, nullptr},
      {"nan value", TrialStateValues::complete({1.0, kNaN}), {}, {}, "values should not contain NaN."},
      // NaN is checked before the parameters.
      {"nan before params", TrialStateValues::complete({kNaN}), {{"x", 0.5}}, {},
       "values should not contain NaN."},
      {"count mismatch", TrialStateValues::running(), {{"x", 0.5}, {"y", 0.5}}, {{"x", f01}},
       "The number of parameters 2 and distributions 1 don't match."},
      {"missing distribution", TrialStateValues::running(), {{"a", 0.5}, {"x", 0.5}},
       {{"x", f01}, {"y", f01}}, "Parameter 'a' is not found in distributions."},
      {"int out of range", TrialStateValues::running(), {{"x", 3.0}},
       {{"x", Distribution::make_int(0, 2, 1)}},
       "The value 3 of parameter 'x' isn't contained in the distribution Int { low: 0, high: 2, step: 1, "
       "log: false }."},
      {"float out of range", TrialStateValues::pruned(), {{"x", 1e-5}},
       {{"x", Distribution::make_float(0.5, 1.0, 0.25)}},
       "The value 0.00001 of parameter 'x' isn't contained in the distribution Float { low: 0.5, high: 1.0, "
       "step: Some(0.25), log: false }."},
      {"nan param", TrialStateValues::running(), {{"x", kNaN}}, {{"x", f01}},
       "The value NaN of parameter 'x' isn't contained in the distribution Float { low: 0.0, high: 1.0, "
       "step: None, log: false }."},
      {"categorical truncates", TrialStateValues::running(), {{"c", 1.5}},
       {{"c", Distribution::make_categorical(2)}}, nullptr},
      {"categorical past the end", TrialStateValues::running(), {{"c", 2.0}},
       {{"c", Distribution::make_categorical(2)}},
       "The value 2 of parameter 'c' isn't contained in the distribution Categorical { cardinality: 2 }."},
      {"off grid is fine", TrialStateValues::fail(), {{"i", 0.5}}, {{"i", Distribution::make_int(0, 2, 2)}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PersistedTrial t = PersistedTrial::make(1, 1, 0);
    t.state = c.state;
    t.params = c.params;
    t.distributions = c.distributions;
    const Status s = t.validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(s.has_value()) << s.error().to_string();
    } else {
      // Validation failures carry StorageError, unlike the Unexpected kind of the constraint and
      // whole-study checks below.
      ASSERT_ERROR(s, ErrorKind::StorageError, c.error);
      EXPECT_STREQ(s.error().location().file, "volmera_core/src/trial");
    }
  }
}

// Only system keys beginning with "constraints:" are read, and the rest of the key becomes the
// name as is, including an empty name and further colons. "constraint:c3" is ignored despite its
// unreadable value, and user keys are ignored whether or not they parse; "-inf" reads as negative
// infinity.
TEST(PersistedTrialTest, ConstraintsReadSystemAttributesOnly) {
  PersistedTrial t = PersistedTrial::make(1, 1, 0);
  t.attrs[AttrKey::system("constraints:c1")] = "0.5";
  t.attrs[AttrKey::system("constraints:")] = "-1";
  t.attrs[AttrKey::system("constraints:a:b")] = "-inf";
  t.attrs[AttrKey::system("constraint:c3")] = "oops";
  t.attrs[AttrKey::user("constraints:c2")] = "2";
  t.attrs[AttrKey::user("constraints:bad")] = "not a number";
  t.attrs[AttrKey::system("fixed_params:x")] = "f:0x3ff0000000000000";
  const auto constraints = t.constraints();
  ASSERT_TRUE(constraints.has_value()) << constraints.error().to_string();
  const std::map<std::string, double> expected = {
      {"c1", 0.5}, {"", -1.0}, {"a:b", -std::numeric_limits<double>::infinity()}};
  EXPECT_EQ(*constraints, expected);
}

// One unreadable value fails the whole call even beside a valid one. Leading whitespace and hex
// float notation are refused, and the empty string gets its own message.
TEST(PersistedTrialTest, ConstraintsFailOnUnreadableValues) {
  struct Case {
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {"abc", "Failed to parse constraint as f64 : invalid float literal"},
      {" 1", "Failed to parse constraint as f64 : invalid float literal"},
      {"0x1p3", "Failed to parse constraint as f64 : invalid float literal"},
      {"", "Failed to parse constraint as f64 : cannot parse float from empty string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    PersistedTrial t = PersistedTrial::make(1, 1, 0);
    t.attrs[AttrKey::system("constraints:ok")] = "1";
    t.attrs[AttrKey::system("constraints:bad")] = c.value;
    const auto constraints = t.constraints();
    ASSERT_ERROR(constraints, ErrorKind::Unexpected, c.message);
    EXPECT_STREQ(constraints.error().location().file, "volmera_core/src/trial");
  }
}

// Each label gets the system key category_labels:<param>:<index>, the parameter name kept whole
// even with a colon in it. Values carry a type tag: f: for a float, s: followed by the string as
// is, None for no value. An empty list writes nothing.
TEST(CategoryLabelsTest, ToAttrsWritesOneSystemKeyPerLabel) {
  const std::vector<CategoryLabel> labels = {CategoryLabel::of_float(1.0), CategoryLabel::of_string("a:b"),
                                             CategoryLabel::none()};
  const AttrMap attrs = category_labels_to_attrs("p:q", labels);
  const AttrMap expected = {
      {AttrKey::system("category_labels:p:q:0"), "f:0x3ff0000000000000"},
      {AttrKey::system("category_labels:p:q:1"), "s:a:b"},
      {AttrKey::system("category_labels:p:q:2"), "None"},
  };
  EXPECT_EQ(attrs, expected);
  EXPECT_TRUE(category_labels_to_attrs("p", {}).empty());
}

// A lookup succeeds only if every index below the cardinality has a readable system entry, and
// then returns those labels in order, so a stored list can be read as a shorter prefix. A gap or
// unreadable entry inside that prefix gives nullopt; one past it does not matter. Cardinality 0
// gives an empty list even with no entries, and user keys never count.
TEST(CategoryLabelsTest, GetCategoryLabels) {
  const std::vector<CategoryLabel> three = {CategoryLabel::of_int(1), CategoryLabel::of_bool(true),
                                            CategoryLabel::of_string("")};
  AttrMap full = category_labels_to_attrs("rt_x", three);
  full[AttrKey::user("category_labels:rt_y:0")] = "i:9";  // user keys are not labels

  AttrMap gap = full;
  gap.erase(AttrKey::system("category_labels:rt_x:1"));
  AttrMap unreadable = full;
  unreadable[AttrKey::system("category_labels:rt_x:1")] = "Bool";

  struct Case {
    const char* name;
    const AttrMap* attrs;
    const char* param;
    std::uint64_t cardinality;
    std::optional<std::vector<CategoryLabel>> expected;
  };
  const AttrMap empty;
  const Case cases[] = {
      {"all", &full, "rt_x", 3, three},
      {"prefix of the stored labels", &full, "rt_x", 2, std::vector<CategoryLabel>(three.begin(), three.begin() + 2)},
      {"more than stored", &full, "rt_x", 4, std::nullopt},
      {"gap", &gap, "rt_x", 3, std::nullopt},
      {"gap beyond cardinality", &gap, "rt_x", 1, std::vector<CategoryLabel>{three[0]}},
      {"unreadable", &unreadable, "rt_x", 3, std::nullopt},
      {"cardinality zero", &empty, "rt_x", 0, std::vector<CategoryLabel>{}},
      {"no attrs", &empty, "rt_x", 1, std::nullopt},
      {"user key only", &full, "rt_y", 1, std::nullopt},
      {"never interned name", &full, "rt_never_seen_anywhere", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get_category_labels(*c.attrs, c.param, c.cardinality), c.expected);
  }
}

// Asking for 1000 indices when one exists must fail without adding a name to the static interner;
// only the size just before and after this one call is compared.
TEST(CategoryLabelsTest, LookupDoesNotGrowTheInterner) {
  const AttrMap attrs = category_labels_to_attrs("rt_probe", {CategoryLabel::of_int(0)});
  const std::size_t before = StringInterner::size();
  EXPECT_FALSE(get_category_labels(attrs, "rt_probe", 1000).has_value());
  EXPECT_EQ(StringInterner::size(), before);
}

// Wraps a fresh record in the given state as a filled slot for validate_trials.
std::optional<PersistedTrial> with_state(TrialStateValues state) {
  PersistedTrial t = PersistedTrial::make(1, 1, 0);
  t.state = std::move(state);
  return t;
}

// validate_trials skips empty slots and trials that are not COMPLETE, so directions matter only
// when some trial is complete. Among completed trials it first checks that all value counts agree,
// then that they equal the number of directions, then NaN; the case with NaN and a wrong count
// reports the count. Errors carry the Unexpected kind.
TEST(ValidateTrialsTest, Rules) {
  using V = std::vector<double>;
  const std::vector<Direction> one = {Direction::Minimize};
  const std::vector<Direction> two = {Direction::Minimize, Direction::Maximize};
  struct Case {
    const char* name;
    std::vector<std::optional<PersistedTrial>> trials;
    std::vector<Direction> directions;
    const char* error;
  };
  const Case cases[] = {
      {"no trials", {}, {}, nullptr},
      {"none complete, no directions",
       {with_state(TrialStateValues::running()), with_state(TrialStateValues::fail()), std::nullopt},
       {},
       nullptr},
      {"complete", {with_state(TrialStateValues::complete(V{1, 2})), std::nullopt}, two, nullptr},
      // Non-complete records are skipped, empty slots too.
      {"others skipped",
       {with_state(TrialStateValues::pruned()), with_state(TrialStateValues::complete(V{1})), std::nullopt},
       one,
       nullptr},
      {"sizes differ",
       {with_state(TrialStateValues::complete(V{1, 2})), with_state(TrialStateValues::complete(V{1}))},
       one,
       "Some completed trials' values have different sizes."},
      {"size differs from directions", {with_state(TrialStateValues::complete(V{1, 2}))}, one,
       "Some completed trial's values has different size from directions."},
      // Sizes are checked before NaN.
      {"nan and bad size", {with_state(TrialStateValues::complete(V{kNaN, 2}))}, one,
       "Some completed trial's values has different size from directions."},
      {"nan",
       {with_state(TrialStateValues::complete(V{1, 2})), with_state(TrialStateValues::complete(V{3, kNaN}))},
       two,
       "Some trial's values contain f64::NAN."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status s = validate_trials(c.trials, c.directions);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.has_value()) << s.error().to_string();
    } else {
      ASSERT_ERROR(s, ErrorKind::Unexpected, c.error);
    }
  }
}

// Codes 0 to 4 map to the five states, and 5 and 255 give nullopt. COMPLETE, PRUNED and FAIL count
// as finished; RUNNING and WAITING do not.
TEST(TrialStateTest, NamesCodesAndFinishedStates) {
  struct Case {
    std::uint8_t code;
    TrialState state;
    const char* name;
    bool finished;
  };
  const Case cases[] = {
      {0, TrialState::Running, "RUNNING", false}, {1, TrialState::Complete, "COMPLETE", true},
      {2, TrialState::Pruned, "PRUNED", true},    {3, TrialState::Waiting, "WAITING", false},
      {4, TrialState::Fail, "FAIL", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trial_state_from_code(c.code), c.state);
    EXPECT_EQ(trial_state_name(c.state), c.name);
    EXPECT_EQ(is_finished(c.state), c.finished);
    EXPECT_EQ(TrialStateValues::of(c.state, {1.0}).state(), c.state);
  }
  EXPECT_FALSE(trial_state_from_code(5).has_value());
  EXPECT_FALSE(trial_state_from_code(255).has_value());
  // Only COMPLETE carries values.
  EXPECT_EQ(TrialStateValues::of(TrialState::Complete, {1.0}).values(), std::vector<double>{1.0});
  // For FAIL the given values are dropped, and for COMPLETE the values take part in equality.
  EXPECT_TRUE(TrialStateValues::of(TrialState::Fail, {1.0}).values().empty());
  EXPECT_NE(TrialStateValues::complete({1.0}), TrialStateValues::complete({2.0}));
}

}  // namespace
}  // namespace volmera
