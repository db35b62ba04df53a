// The process-wide string table: attribute keys compare and hash by a 32-bit
// index instead of by text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace volmera {

/// Index of a text in the StringInterner. Equal texts get equal indexes.
class InternedString {
 public:
  /// The index of `text`, adding it to the table when it is new.
  static InternedString from(std::string_view text);
  /// Wraps a raw index; only for indexes the table gave out.
  static constexpr InternedString from_index(std::uint32_t index) { return InternedString(index); }

  /// The text; valid for the life of the process.
  std::string_view as_str() const;
  std::uint32_t index() const { return index_; }

  friend constexpr bool operator==(InternedString, InternedString) = default;
  friend constexpr auto operator<=>(InternedString, InternedString) = default;

 private:
  constexpr explicit InternedString(std::uint32_t index) : index_(index) {}
  std::uint32_t index_;
};

/// The table behind InternedString. Texts are never removed or freed; at
/// most 2^32 distinct texts can be interned. Lookups take a read lock,
/// additions a write lock with a second lookup.
class StringInterner {
 public:
  /// Lookup without adding.
  static std::optional<InternedString> get(std::string_view text);
  /// Number of interned texts (for tests and diagnostics).
  static std::size_t size();
};

}  // namespace volmera

template <>
struct std::hash<volmera::InternedString> {
  std::size_t operator()(volmera::InternedString s) const noexcept { return s.index(); }
};
