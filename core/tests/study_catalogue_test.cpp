/*
 * Tests the study catalogue functions against an in-memory storage. It covers finding a study by
 * its exact name, creating a study or loading an existing one by name, the text of the not-found
 * error, and copying a study with its attributes and trials from one storage into another.
 * Catalogue calls that take a Storage& run through `locked`, so the caller holds the write guard.
 * create_study_with_arc and create_or_load_study take the shared storage and lock it themselves.
 * Each test gets a fresh storage and a RandomSampler seeded with 1.
 */
#include "volmera/core/study_catalogue.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/error_matchers.hpp"
#include "support/engine_fakes.hpp"
#include "volmera/core/in_memory_storage.hpp"
#include "volmera/core/random_sampler.hpp"

namespace volmera {
namespace {

// Runs `fn(Storage&)` under the storage's write lock, as the callers of the
// catalogue do.
template <class Fn>
auto locked(const SharedStorage& storage, Fn fn) {
  // The guard must outlive the call to fn. It is dereferenced twice to reach the Storage itself,
  // and fn's result is returned unchanged.
  auto guard = storage->write();
  return fn(**guard);
}

class StudyCatalogueTest : public ::testing::Test {
 protected:
  // apply_discard is off here. In the copy test this storage is the target that the copy is
  // written into.
  SharedStorage storage_ = make_shared_storage<InMemoryStorage>(false);
  SharedSampler sampler_ = std::make_shared<RandomSampler>(std::uint64_t{1});
};

TEST_F(StudyCatalogueTest, FindStudyByExactName) {
  ASSERT_TRUE(create_study_with_arc("a", storage_, sampler_, {Direction::Minimize}));
  ASSERT_TRUE(create_study_with_arc("b", storage_, sampler_, {Direction::Maximize, Direction::Minimize}));
  // find_study's result has two layers: the outer one carries a storage error, and the inner
  // optional is empty when no study has the name. "b" is the second study created, so its id is 1.
  // The lookup is case-sensitive, and an empty name matches nothing.
  auto find = [&](std::string_view name) { return locked(storage_, [&](Storage& s) { return find_study(s, name); }); };
  auto found = find("b");
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->study_id, 1u);
  EXPECT_EQ((*found)->directions, (std::vector<Direction>{Direction::Maximize, Direction::Minimize}));
  EXPECT_FALSE(find("B").value().has_value());
  EXPECT_FALSE(find("").value().has_value());
}

TEST_F(StudyCatalogueTest, CreateOrLoad) {
  auto created = create_or_load_study("s", storage_, sampler_, {Direction::Maximize}, false);
  ASSERT_TRUE(created.has_value());

  // A taken name: refused without load_if_exists ...
  auto refused = create_or_load_study("s", storage_, sampler_, {Direction::Minimize}, false);
  ASSERT_ERROR_KIND(refused, ErrorKind::DuplicatedStudy);

  // ... loaded with it, keeping the stored id and directions.
  auto loaded = create_or_load_study("s", storage_, sampler_, {Direction::Minimize, Direction::Minimize}, true);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();
  EXPECT_EQ(loaded->study_id(), created->study_id());
  EXPECT_EQ(loaded->directions(), std::vector<Direction>{Direction::Maximize});
  // A loaded study is a new handle with its own trial queue, not a handle that shares the first
  // one's queue.
  EXPECT_NE(loaded->trial_queue(), created->trial_queue());
}

TEST_F(StudyCatalogueTest, StudyNotFoundText) {
  const Error error = study_not_found("gone");
  EXPECT_EQ(error.kind(), ErrorKind::StudyNotFound);
  EXPECT_EQ(error.message(), "Study gone not found");
}

TEST_F(StudyCatalogueTest, CopyKeepsAttributesAndEveryKeptTrial) {
  auto storage = make_shared_storage<InMemoryStorage>(/*apply_discard=*/true);
  Study source = create_study_with_arc("src", storage, sampler_, {Direction::Minimize}).value();
  AttrMap attrs;
  attrs.emplace(AttrKey::user("k"), "\"v\"");
  ASSERT_TRUE(locked(storage, [&](Storage& s) { return s.set_study_attrs(source.study_id(), attrs, false); }));
  // Trial 0 completes, trial 1 is left RUNNING and discarded below, and trial 2 fails, so only two
  // of the three trials should reach the copy.
  ASSERT_TRUE(source.tell(source.ask().value().number(), TrialStateValues::complete({1.0})));
  ASSERT_TRUE(source.ask());  // stays RUNNING, then is discarded
  ASSERT_TRUE(source.tell(source.ask().value().number(), TrialStateValues::fail()));
  ASSERT_TRUE(locked(storage, [&](Storage& s) {
    return s.discard_trials({s.get_trial_id_from_study_id_trial_number(source.study_id(), 1).value()});
  }));

  auto read = [&](std::string_view name) {
    return locked(storage, [&](Storage& s) { return read_study_copy(s, name); });
  };
  auto copy = read("src");
  ASSERT_TRUE(copy.has_value());
  ASSERT_TRUE(copy->has_value());
  // The discarded trial is left out of the copy.
  EXPECT_EQ((*copy)->trials.size(), 2u);
  // The copy read from `storage` is written into the separate storage_, so the copy value carries
  // everything the write needs.
  ASSERT_TRUE(locked(storage_, [&](Storage& s) { return write_study_copy(s, "dst", std::move(**copy)); }));

  locked(storage_, [&](Storage& target) {
    const FoundStudy found = find_study(target, "dst").value().value();
    EXPECT_EQ(target.get_study(found.study_id).value()->attrs.at(AttrKey::user("k")), "\"v\"");
    const TrialSlots slots = target.get_trials(found.study_id).value();
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0]->state, TrialStateValues::complete({1.0}));
    EXPECT_EQ(slots[1]->state.state(), TrialState::Fail);
    EXPECT_EQ(slots[1]->number, 1u);  // numbered afresh in the target
  });

  EXPECT_FALSE(read("missing").value().has_value());
  // A taken target name: refused.
  auto again = read("src").value().value();
  auto refused = locked(storage_, [&](Storage& s) { return write_study_copy(s, "dst", std::move(again)); });
  ASSERT_ERROR_KIND(refused, ErrorKind::DuplicatedStudy);
}

}  // namespace
}  // namespace volmera
