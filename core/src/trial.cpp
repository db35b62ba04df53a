#include "volmera/core/trial.hpp"

#include <cmath>
#include <cstdio>
#include <utility>

#include "volmera/core/float_format.hpp"

namespace volmera {
namespace {

constexpr const char* kErrorFile = "volmera_core/src/trial";

std::string storage_guard_message(const LockError& error) {
  return str_cat("Failed to acquire storage guard: ", error.to_string());
}

// The number a fixed label gives a Float domain; none for a label that cannot
// stand for a float. A non-finite number never fits: it would otherwise slip
// into a domain with an infinite bound.
std::optional<double> fixed_float(const CategoryLabel& label) {
  double v;
  if (const auto* f = std::get_if<double>(&label.value())) {
    v = *f;
  } else if (const auto* i = std::get_if<std::int64_t>(&label.value())) {
    v = static_cast<double>(*i);
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// The integer a fixed label gives an Int domain: an Int label as it is, a
// Float label truncated toward zero. NaN and infinities are not truncated to
// some integer: they are no fixed value at all.
std::optional<std::int64_t> fixed_int(const CategoryLabel& label) {
  if (const auto* i = std::get_if<std::int64_t>(&label.value())) return *i;
  if (const auto* f = std::get_if<double>(&label.value())) {
    if (!std::isfinite(*f)) return std::nullopt;
    return saturating_f64_to_i64(std::trunc(*f));
  }
  return std::nullopt;
}

}  // namespace

Trial::Trial(TrialId trial_id, StudyId study_id, TrialNumber number, std::optional<std::string> datetime_start,
             std::optional<std::string> datetime_complete, std::vector<Direction> directions, SharedStorage storage,
             SharedSampler sampler, RelativeParams relative_params, FixedParams fixed_params)
    : datetime_start_(std::move(datetime_start)),
      datetime_complete_(std::move(datetime_complete)),
      directions_(std::move(directions)),
      storage_(std::move(storage)),
      sampler_(std::move(sampler)),
      relative_params_(std::move(relative_params)),
      fixed_params_(std::move(fixed_params)),
      trial_id_(trial_id),
      study_id_(study_id),
      number_(number) {}

SamplerContext Trial::sampler_context() const {
  return SamplerContext{directions_, study_id_, number_, trial_id_};
}

Result<std::optional<double>> Trial::fixed_value(std::string_view name, const Distribution& distribution) const {
  const auto it = fixed_params_.find(name);
  if (it == fixed_params_.end()) return std::nullopt;
  const CategoryLabel& label = it->second;

  if (const auto* c = distribution.as_categorical()) {
    std::optional<std::vector<CategoryLabel>> stored;
    {
      auto guard = storage_->write();
      if (!guard) return VOLMERA_ERROR(ErrorKind::StorageError, storage_guard_message(guard.error()));
      VOLMERA_ASSIGN_OR_RETURN(stored, (*guard)->get_category_labels(study_id_, name, c->cardinality));
    }
    if (!stored) return std::nullopt;
    // By stored choice rather than plain equality: a fixed NaN picks the NaN choice.
    for (std::size_t i = 0; i < stored->size(); ++i) {
      if ((*stored)[i].same_choice(label)) return static_cast<double>(i);
    }
    return std::nullopt;
  }
  if (const auto* f = distribution.as_float()) {
    const std::optional<double> v = fixed_float(label);
    if (v && f->low <= *v && *v <= f->high) return v;
    return std::nullopt;
  }
  const auto& d = *distribution.as_int();
  const std::optional<std::int64_t> v = fixed_int(label);
  if (!v) return std::nullopt;
  const double x = static_cast<double>(*v);
  if (static_cast<double>(d.low) <= x && x <= static_cast<double>(d.high)) return x;
  return std::nullopt;
}

Result<double> Trial::suggest(std::string_view name, const Distribution& distribution) const {
  const Distribution normalized = distribution.normalize_step();

  // Asked again for the same domain, the trial keeps the value it stored:
  // the objective computed with that value, and the record must match it.
  {
    auto guard = storage_->read();
    if (!guard) return VOLMERA_ERROR(ErrorKind::StorageError, storage_guard_message(guard.error()));
    // A trial the storage cannot answer from memory goes the usual way,
    // whose write reports what is wrong with it.
    if (auto stored = (*guard)->get_cached_trial(trial_id_)) {
      const PersistedTrial& trial = **stored;
      const std::string key(name);
      if (auto it = trial.distributions.find(key); it != trial.distributions.end() && it->second == normalized) {
        if (auto param = trial.params.find(key); param != trial.params.end()) return param->second;
      }
    }
  }

  VOLMERA_ASSIGN_OR_RETURN(std::optional<double> value, fixed_value(name, normalized));
  if (!value) {
    const auto relative = relative_params_.find(name);
    if (relative != relative_params_.end() && relative->second.distribution == normalized) {
      value = relative->second.value;
    } else {
      VOLMERA_ASSIGN_OR_RETURN(value, sampler_->sample_independent(sampler_context(), storage_, name, normalized));
    }
    // Samplers (some written in Python) are outside input here: a value the
    // distribution does not hold would be stored and break later reads.
    if (!normalized.contains(*value)) {
      return VOLMERA_ERROR(ErrorKind::SamplerError,
                           str_cat("The sampler returned ", float_plain(*value), " for parameter '", name,
                                   "', which is not contained in the distribution ", normalized.debug_string(),
                                   "."));
    }
  }

  auto guard = storage_->write();
  if (!guard) return VOLMERA_ERROR(ErrorKind::StorageError, storage_guard_message(guard.error()));
  VOLMERA_TRY((*guard)->set_trial_param(trial_id_, name, normalized, *value));
  return *value;
}

Result<bool> store_category_labels(Storage& storage, StudyId study_id, std::string_view name,
                                   const std::vector<CategoryLabel>& labels) {
  // Whether the study holds exactly these choices (a NaN choice is itself
  // again). One label more than given is asked for first: a storage hands
  // out only as many labels as asked, so a longer stored list would
  // otherwise read as equal to its own prefix.
  const auto holds_exactly = [&]() -> Result<bool> {
    VOLMERA_ASSIGN_OR_RETURN(auto longer, storage.get_category_labels(study_id, name, labels.size() + 1));
    if (longer) return false;
    VOLMERA_ASSIGN_OR_RETURN(auto stored, storage.get_category_labels(study_id, name, labels.size()));
    return stored && labels_same_choices(*stored, labels);
  };
  // Labels are written once and never change, so finding them is enough
  // (and a caching storage answers from memory).
  VOLMERA_ASSIGN_OR_RETURN(const bool found, holds_exactly());
  if (found || labels.empty()) return found;
  // Not found: the write decides. The storage refuses it when any label of
  // the parameter is stored, so of two writers that both found nothing only
  // one stores its labels, and the other compares with those after the
  // refusal, when they are certainly there to be read whole.
  Status stored = storage.set_category_labels(study_id, name, labels);
  if (stored) return true;
  if (stored.error().kind() != ErrorKind::AttrOverwriteNotAllowed) return std::unexpected(std::move(stored).error());
  return holds_exactly();
}

Result<const CategoryLabel*> Trial::suggest_categorical_enum(std::string_view name,
                                                             const std::vector<CategoryLabel>& labels) const {
  {
    auto guard = storage_->write();
    if (!guard) return VOLMERA_ERROR(ErrorKind::Unexpected, storage_guard_message(guard.error()));
    VOLMERA_ASSIGN_OR_RETURN(const bool same, store_category_labels(**guard, study_id_, name, labels));
    if (!same) {
      // Rewriting the labels would silently relabel the values of earlier trials.
      return VOLMERA_ERROR(ErrorKind::IncompatibleDistribution,
                           str_cat("The choices of the categorical parameter '", name,
                                   "' differ from the choices stored for it in the study."));
    }
  }

  VOLMERA_ASSIGN_OR_RETURN(const double value, suggest(name, Distribution::make_categorical(labels.size())));
  const std::uint64_t index = saturating_f64_to_u64(value);
  if (index >= labels.size()) return VOLMERA_ERROR(ErrorKind::Unexpected, "");
  return &labels[index];
}

Status Trial::set_user_attr(std::string_view key, std::string value) {
  AttrMap attrs;
  attrs.emplace(AttrKey::user(key), value);
  {
    auto guard = storage_->write();
    if (!guard) return VOLMERA_ERROR(ErrorKind::StorageError, storage_guard_message(guard.error()));
    VOLMERA_TRY((*guard)->set_trial_attrs(trial_id_, std::move(attrs), false));
  }
  user_attrs_.insert_or_assign(std::string(key), std::move(value));
  return {};
}

Status Trial::set_user_attrs(const std::map<std::string, std::string>& attrs) {
  AttrMap stored;
  for (const auto& [key, value] : attrs) stored.emplace(AttrKey::user(key), value);
  {
    auto guard = storage_->write();
    if (!guard) return VOLMERA_ERROR(ErrorKind::StorageError, storage_guard_message(guard.error()));
    VOLMERA_TRY((*guard)->set_trial_attrs(trial_id_, std::move(stored), false));
  }
  for (const auto& [key, value] : attrs) user_attrs_.insert_or_assign(key, value);
  return {};
}

Status Trial::set_constraints(const std::map<std::string, double>& constraints) const {
  std::vector<std::pair<const std::string*, AttrKey>> keys;
  AttrMap attrs;
  for (const auto& [name, value] : constraints) {
    if (std::isnan(value)) {
      return VOLMERA_ERROR(ErrorKind::Unexpected, str_cat("The constraint value of '", name, "' should not be NaN."));
    }
    const AttrKey key = AttrKey::system(str_cat(kConstraintsPrefix, name));
    keys.emplace_back(&name, key);
    attrs.emplace(key, float_plain(value));
  }

  auto guard = storage_->write();
  if (!guard) return VOLMERA_ERROR(ErrorKind::StorageError, storage_guard_message(guard.error()));
  VOLMERA_ASSIGN_OR_RETURN(const PersistedTrial* trial, (*guard)->get_trial(trial_id_));
  for (const auto& [name, key] : keys) {
    if (trial->attrs.contains(key)) {
      const std::string warning =
          str_cat("Warning: The constraint '", *name, "' is already set. No constraint was updated.\n");
      std::fwrite(warning.data(), 1, warning.size(), stderr);
      return {};
    }
  }
  return (*guard)->set_trial_attrs(trial_id_, std::move(attrs), false);
}

}  // namespace volmera
