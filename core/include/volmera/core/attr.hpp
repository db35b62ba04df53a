// Category labels and attribute keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "volmera/core/debug_text.hpp"
#include "volmera/core/string_interner.hpp"

namespace volmera {

/// One categorical choice: Float, Int, String, Bool or None.
class CategoryLabel {
 public:
  using None = std::monostate;
  /// Variant order matches the label kinds: Float, Int, String, Bool, None.
  using Value = std::variant<double, std::int64_t, std::string, bool, None>;

  CategoryLabel() : value_(None{}) {}
  explicit CategoryLabel(Value value) : value_(std::move(value)) {}
  static CategoryLabel of_float(double v) { return CategoryLabel(std::in_place_index<0>, v); }
  static CategoryLabel of_int(std::int64_t v) { return CategoryLabel(std::in_place_index<1>, v); }
  static CategoryLabel of_string(std::string v) { return CategoryLabel(std::in_place_index<2>, std::move(v)); }
  static CategoryLabel of_bool(bool v) { return CategoryLabel(std::in_place_index<3>, v); }
  static CategoryLabel none() { return CategoryLabel(); }

  const Value& value() const { return value_; }

  /// Text form kept in attributes: "f:0x<16 hex digits>", "i:<decimal>",
  /// "s:<text>", "true"/"false", "None". Stored in every storage: the forms
  /// cannot change without breaking stored studies.
  std::string serialize() const;
  /// Lenient reader of the text form; none for an unreadable text.
  static std::optional<CategoryLabel> deserialize(std::string_view text);
  /// "Float(0.5)", "Int(3)", "String(\"a\")", "Bool(true)", "None".
  std::string debug_string() const;

  /// Whether both labels stand for the same stored choice: equal, or of the
  /// same text form. Unlike ==, a NaN label is the same choice as itself
  /// (same bit pattern), so stored labels can be found again.
  bool same_choice(const CategoryLabel& other) const;

  /// Same kind and equal payloads; floats compare as numbers.
  friend bool operator==(const CategoryLabel&, const CategoryLabel&) = default;

 private:
  // Builds the payload in place: the variant is never moved from a temporary.
  template <std::size_t I, class T>
  CategoryLabel(std::in_place_index_t<I> index, T&& payload) : value_(index, std::forward<T>(payload)) {}

  Value value_;
};

/// Element-wise equality of two label lists (false when lengths differ).
bool labels_eq(const std::vector<CategoryLabel>& a, const std::vector<CategoryLabel>& b);

/// Whether two label lists name the same choices (CategoryLabel::same_choice
/// position by position; false when lengths differ). Unlike labels_eq, a NaN
/// choice matches itself, so the labels a study stored can be recognised when
/// a later trial offers them again.
bool labels_same_choices(const std::vector<CategoryLabel>& a, const std::vector<CategoryLabel>& b);

/// An attribute key: chosen by the user, or written by the system.
struct AttrKey {
  enum class Kind : std::uint8_t { User = 0, System = 1 };
  Kind kind;
  InternedString name;

  static AttrKey user(std::string_view text) { return {Kind::User, InternedString::from(text)}; }
  static AttrKey system(std::string_view text) { return {Kind::System, InternedString::from(text)}; }
  bool is_user() const { return kind == Kind::User; }
  bool is_system() const { return kind == Kind::System; }
  std::string_view text() const { return name.as_str(); }
  /// "System(InternedString(12))".
  std::string debug_string() const;

  friend bool operator==(const AttrKey&, const AttrKey&) = default;
  friend auto operator<=>(const AttrKey&, const AttrKey&) = default;
};

/// Attribute maps go from key to text. Ordered by (kind, interned index) so
/// that iteration is deterministic within a process.
using AttrMap = std::map<AttrKey, std::string>;

}  // namespace volmera

template <>
struct std::hash<volmera::AttrKey> {
  std::size_t operator()(const volmera::AttrKey& k) const noexcept {
    return (static_cast<std::size_t>(k.kind) << 32) ^ k.name.index();
  }
};
