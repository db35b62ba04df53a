#include "volmera/core/string_interner.hpp"

#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>

#include "volmera/core/error.hpp"
#include "volmera/core/lock.hpp"

namespace volmera {
namespace {

// The table's contents. Texts live in a deque, whose elements never move when
// it grows, so the map's keys and the views handed out by as_str stay valid.
struct InternerTable {
  std::deque<std::string> texts;
  std::unordered_map<std::string_view, std::uint32_t> indexes;
};

// Created on first use (thread-safe static initialisation) and deliberately
// never destroyed: interned texts must outlive every other static object that
// may still read them while the process exits. Its sections take no other
// lock, so a fork waits for a writer and the child keeps every text.
RwLock<InternerTable>& table() {
  static RwLock<InternerTable>& instance =
      *std::make_unique<RwLock<InternerTable>>(std::make_unique<InternerTable>(), ForkRule::WaitAtFork).release();
  return instance;
}

[[noreturn]] void poisoned() {
  broken_invariant(str_cat("string interner lock poisoned: ", PoisonError::debug_string()));
}

std::optional<std::uint32_t> lookup(const InternerTable& t, std::string_view text) {
  const auto it = t.indexes.find(text);
  if (it == t.indexes.end()) return std::nullopt;
  return it->second;
}

}  // namespace

InternedString InternedString::from(std::string_view text) {
  auto& lock = table();
  {
    auto guard = lock.read();
    if (!guard) poisoned();
    if (auto found = lookup(**guard, text)) return InternedString(*found);
  }
  {
    auto guard = lock.write();
    if (!guard) poisoned();
    InternerTable& t = **guard;
    // Another thread may have added the text between our two lookups.
    if (auto found = lookup(t, text)) return InternedString(*found);
    if (t.texts.size() <= std::numeric_limits<std::uint32_t>::max()) {
      const auto index = static_cast<std::uint32_t>(t.texts.size());
      const std::string& stored = t.texts.emplace_back(text);
      t.indexes.emplace(std::string_view(stored), index);
      return InternedString(index);
    }
  }
  // Raised after the guard is gone: the table is intact, and other threads
  // keep working with the texts already interned.
  broken_invariant("too many interned strings");
}

std::string_view InternedString::as_str() const {
  std::optional<std::string_view> text;
  {
    auto guard = table().read();
    if (!guard) poisoned();
    const InternerTable& t = **guard;
    if (index_ < t.texts.size()) text = t.texts[index_];
  }
  // Checked after the guard is gone: a bad index says nothing about the
  // table's state, so the table stays usable.
  if (!text) broken_invariant("interned string index out of range");
  return *text;
}

std::optional<InternedString> StringInterner::get(std::string_view text) {
  auto guard = table().read();
  if (!guard) poisoned();
  if (auto found = lookup(**guard, text)) return InternedString::from_index(*found);
  return std::nullopt;
}

std::size_t StringInterner::size() {
  auto guard = table().read();
  if (!guard) poisoned();
  return (**guard).texts.size();
}

}  // namespace volmera
