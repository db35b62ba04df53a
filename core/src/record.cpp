/*
 * Builds and checks the stored form of trials and studies, and moves category labels and
 * constraint values in and out of a trial's system attributes. Labels are written under keys made
 * of the labels prefix, the parameter name, a colon and the position. They are read back only when
 * every position from 0 to cardinality − 1 is present and decodes. The validation functions report
 * the first problem they find as an error.
 */
#include "volmera/core/record.hpp"

#include <cmath>

#include "volmera/core/float_format.hpp"

namespace volmera {
namespace {

constexpr const char* kErrorFile = "volmera_core/src/trial";

// For parameter "x" and position 2 the key text is the labels prefix followed by "x:2"; positions
// count from 0, as category_labels_to_attrs writes them.
std::string category_label_key(std::string_view param_name, std::uint64_t position) {
  return str_cat(kCategoryLabelsPrefix, param_name, ":", position);
}

bool any_nan(const std::vector<double>& values) {
  for (double v : values) {
    if (std::isnan(v)) return true;
  }
  return false;
}

}  // namespace

PersistedTrial PersistedTrial::make(TrialId trial_id, StudyId study_id, TrialNumber number) {
  PersistedTrial trial;
  trial.trial_id = trial_id;
  trial.study_id = study_id;
  trial.number = number;
  return trial;
}

// Runs three checks in order and stops at the first failure: NaN among a complete trial's values,
// then a params/distributions count mismatch, then, for each param, a missing distribution or a
// value outside it. Values of trials that are not complete are not checked for NaN.
Status PersistedTrial::validate() const {
  if (state.is_complete() && any_nan(state.values())) {
    return VOLMERA_ERROR(ErrorKind::StorageError, "values should not contain NaN.");
  }
  if (params.size() != distributions.size()) {
    return VOLMERA_ERROR(ErrorKind::StorageError,
                         str_cat("The number of parameters ", params.size(), " and distributions ",
                                 distributions.size(), " don't match."));
  }
  for (const auto& [name, value] : params) {
    const auto it = distributions.find(name);
    if (it == distributions.end()) {
      return VOLMERA_ERROR(ErrorKind::StorageError,
                           str_cat("Parameter '", name, "' is not found in distributions."));
    }
    if (!it->second.contains(value)) {
      return VOLMERA_ERROR(ErrorKind::StorageError,
                           str_cat("The value ", float_plain(value), " of parameter '", name,
                                   "' isn't contained in the distribution ", it->second.debug_string(), "."));
    }
  }
  return {};
}

Result<std::map<std::string, double>> PersistedTrial::constraints() const {
  std::map<std::string, double> out;
  // Only system attributes whose text starts with the constraints prefix count, and the rest of
  // the key names the constraint. One value that fails to parse fails the whole call, and the
  // message tells an empty text apart from other bad text.
  for (const auto& [key, value] : attrs) {
    if (!key.is_system()) continue;
    const std::string_view text = key.text();
    if (!text.starts_with(kConstraintsPrefix)) continue;
    const auto parsed = parse_float(value);
    if (!parsed) {
      return VOLMERA_ERROR(ErrorKind::Unexpected,
                           str_cat("Failed to parse constraint as f64 : ",
                                   value.empty() ? "cannot parse float from empty string" : "invalid float literal"));
    }
    out.insert_or_assign(std::string(text.substr(kConstraintsPrefix.size())), *parsed);
  }
  return out;
}

PersistedStudy PersistedStudy::make(StudyId study_id, std::string name, std::vector<Direction> directions) {
  PersistedStudy study;
  study.name = std::move(name);
  study.directions = std::move(directions);
  study.study_id = study_id;
  return study;
}

AttrMap category_labels_to_attrs(std::string_view param_name, const std::vector<CategoryLabel>& labels) {
  AttrMap out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    out.emplace(AttrKey::system(category_label_key(param_name, i)), labels[i].serialize());
  }
  return out;
}

std::optional<std::vector<CategoryLabel>> get_category_labels(const AttrMap& attrs,
                                                              std::string_view param_name,
                                                              std::uint64_t cardinality) {
  // Zero categories need no attributes, so an empty list is a valid answer even for an empty map.
  if (cardinality == 0) return std::vector<CategoryLabel>{};
  if (attrs.empty()) return std::nullopt;
  // All or nothing: one missing key or undecodable label at any position yields nullopt instead of
  // a partial list.
  std::vector<CategoryLabel> labels;
  for (std::uint64_t i = 0; i < cardinality; ++i) {
    // Looking up without interning: a key never interned cannot be in any map,
    // and probing must not grow the process-wide table.
    const auto name = StringInterner::get(category_label_key(param_name, i));
    if (!name) return std::nullopt;
    const auto it = attrs.find(AttrKey{AttrKey::Kind::System, *name});
    if (it == attrs.end()) return std::nullopt;
    auto label = CategoryLabel::deserialize(it->second);
    if (!label) return std::nullopt;
    labels.push_back(std::move(*label));
  }
  return labels;
}

// Empty slots and trials that are not complete are ignored, and with no complete trial the call
// succeeds whatever the direction count is. Otherwise the value sizes must all agree and then
// match the directions, and only then is NaN looked for, so a size error is reported before a NaN
// one.
Status validate_trials(TrialSlots trials, std::span<const Direction> directions) {
  const std::vector<double>* first = nullptr;
  for (const auto& slot : trials) {
    if (!slot || !slot->state.is_complete()) continue;
    const auto& values = slot->state.values();
    if (first == nullptr) {
      first = &values;
    } else if (values.size() != first->size()) {
      return VOLMERA_ERROR(ErrorKind::Unexpected, "Some completed trials' values have different sizes.");
    }
  }
  if (first == nullptr) return {};
  if (directions.size() != first->size()) {
    return VOLMERA_ERROR(ErrorKind::Unexpected, "Some completed trial's values has different size from directions.");
  }
  for (const auto& slot : trials) {
    if (slot && slot->state.is_complete() && any_nan(slot->state.values())) {
      return VOLMERA_ERROR(ErrorKind::Unexpected, "Some trial's values contain f64::NAN.");
    }
  }
  return {};
}

}  // namespace volmera
