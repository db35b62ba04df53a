/*
 * Exercises the shared string table behind InternedString, where each distinct text gets one
 * index. Handles compare by that index and give back the text through as_str. StringInterner::get
 * and size query the same table without adding to it. The table is shared by every test in the
 * process, so each text carries an "interner_test:" prefix and table sizes are only compared
 * against a count taken earlier.
 */
#include "volmera/core/string_interner.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "volmera/core/error.hpp"

namespace volmera {
namespace {

TEST(StringInternerTest, EqualTextsShareOneIndex) {
  const InternedString a = InternedString::from("interner_test:alpha");
  const InternedString b = InternedString::from(std::string("interner_test:") + "alpha");
  const InternedString c = InternedString::from("interner_test:beta");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a.as_str(), "interner_test:alpha");
  EXPECT_EQ(c.as_str(), "interner_test:beta");
  EXPECT_EQ(std::hash<InternedString>{}(a), std::hash<InternedString>{}(b));
}

TEST(StringInternerTest, TextsAreKeptByteForByte) {
  // The explicit length keeps the embedded NUL and the tail after it, 19 bytes in all.
  const std::string with_nul("interner_test:\0tail", 19);
  const InternedString empty = InternedString::from("");
  const InternedString nul = InternedString::from(with_nul);
  const InternedString cut = InternedString::from("interner_test:");
  EXPECT_EQ(empty.as_str(), "");
  EXPECT_EQ(nul.as_str(), with_nul);
  // The NUL-bearing text must not collapse to its prefix before the NUL.
  EXPECT_NE(nul, cut);
}

TEST(StringInternerTest, GetLooksUpWithoutAdding) {
  const std::string text = "interner_test:never interned";
  // Only the growth from this count is checked, since other tests add to the same table.
  const std::size_t before = StringInterner::size();
  EXPECT_FALSE(StringInterner::get(text).has_value());
  EXPECT_EQ(StringInterner::size(), before);

  const InternedString added = InternedString::from(text);
  EXPECT_EQ(StringInterner::size(), before + 1);
  EXPECT_EQ(StringInterner::get(text), added);
  // A known text does not grow the table.
  (void)InternedString::from(text);
  EXPECT_EQ(StringInterner::size(), before + 1);
}

TEST(StringInternerTest, ViewsStayValidWhileTheTableGrows) {
  // The pointer is kept and compared after ten thousand more texts, enough growth that a table
  // moving its texts would be exposed.
  const std::string_view first = InternedString::from("interner_test:stable").as_str();
  const char* data = first.data();
  for (int i = 0; i < 10000; ++i) (void)InternedString::from("interner_test:grow:" + std::to_string(i));
  EXPECT_EQ(InternedString::from("interner_test:stable").as_str().data(), data);
  EXPECT_EQ(first, "interner_test:stable");
}

TEST(StringInternerTest, AnIndexNeverGivenOutIsABrokenInvariant) {
  // The largest 32-bit index is far beyond the few thousand entries these tests add.
  const InternedString bogus = InternedString::from_index(std::numeric_limits<std::uint32_t>::max());
  try {
    (void)bogus.as_str();
    FAIL() << "as_str returned for an unknown index";
  } catch (const BrokenInvariant& e) {
    EXPECT_STREQ(e.what(), "interned string index out of range");
  }
  // The table stays usable afterwards.
  EXPECT_EQ(InternedString::from("interner_test:after").as_str(), "interner_test:after");
}

TEST(StringInternerTest, ConcurrentFirstUsesOfOneTextGetOneIndex) {
  constexpr int kThreads = 8;
  constexpr int kTexts = 500;
  // The barrier releases all threads at once so their first uses of each text overlap.
  std::barrier start(kThreads);
  std::vector<std::vector<InternedString>> seen(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kTexts; ++i) {
        // Half the threads walk the texts backwards so that they race on
        // both ends of the list.
        const int k = t % 2 == 0 ? i : kTexts - 1 - i;
        seen[t].push_back(InternedString::from("interner_test:race:" + std::to_string(k)));
      }
    });
  }
  // Clearing the jthreads joins them, so every thread's results are complete before they are read.
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kTexts; ++i) {
      const int k = t % 2 == 0 ? i : kTexts - 1 - i;
      // get returns the single index the table holds for the text; every thread must have received
      // that same handle.
      const InternedString expected = *StringInterner::get("interner_test:race:" + std::to_string(k));
      ASSERT_EQ(seen[t][i], expected) << "thread " << t << " text " << k;
      ASSERT_EQ(expected.as_str(), "interner_test:race:" + std::to_string(k));
    }
  }
}

}  // namespace
}  // namespace volmera
