#include "volmera/core/study_cache.hpp"

#include <algorithm>

namespace volmera {

Status StudyCache::check_distribution(std::string_view name, const Distribution& distribution) const {
  const auto it = distributions_.find(name);
  if (it == distributions_.end()) return {};
  return it->second.check_compatibility(distribution);
}

void StudyCache::record_distribution(std::string_view name, const Distribution& distribution) {
  const auto it = distributions_.find(name);
  if (it == distributions_.end()) {
    distributions_.emplace(std::string(name), distribution);
  } else {
    it->second = distribution;
  }
}

void StudyCache::update(TrialSlots slots) {
  const std::size_t size = slots.size();
  if (size < scanned_) {
    // Storages never shorten a slot list; should one do so, forget what lay
    // past its end so that those positions are read afresh if they return.
    scanned_ = size;
    std::erase_if(unfinished_, [size](TrialNumber position) { return position >= size; });
  }
  if (scanned_ == size && unfinished_.empty()) return;

  // Highest positions first, as trials are most likely to complete in the
  // order they were created.
  std::vector<TrialNumber> still_unfinished;  // descending while it is built
  for (std::size_t position = size; position > scanned_; --position) {
    visit(slots, position - 1, still_unfinished);
  }
  for (auto it = unfinished_.rbegin(); it != unfinished_.rend(); ++it) {
    visit(slots, *it, still_unfinished);
  }
  std::reverse(still_unfinished.begin(), still_unfinished.end());
  unfinished_ = std::move(still_unfinished);
  scanned_ = size;
}

void StudyCache::reread(TrialNumber position) {
  if (position >= scanned_) return;  // not read yet: the next update reads it anyway
  const auto it = std::lower_bound(unfinished_.begin(), unfinished_.end(), position);
  if (it == unfinished_.end() || *it != position) unfinished_.insert(it, position);
}

void StudyCache::visit(TrialSlots slots, std::size_t position, std::vector<TrialNumber>& unfinished) {
  const auto& slot = slots[position];
  if (!slot.has_value()) return;
  switch (slot->state.state()) {
    case TrialState::Running:
    case TrialState::Waiting:
      unfinished.push_back(static_cast<TrialNumber>(position));
      return;
    case TrialState::Complete:
      narrow(*slot);
      return;
    case TrialState::Pruned:
    case TrialState::Fail:
      return;
  }
}

void StudyCache::narrow(const PersistedTrial& trial) {
  if (!joint_search_space_.has_value()) {
    // A distribution that is not equal to itself (a NaN bound) could never
    // survive a later intersection; leaving it out now keeps the result
    // independent of the order in which trials are read.
    SearchSpace space;
    for (const auto& [name, distribution] : trial.distributions) {
      if (distribution == distribution) space.emplace(name, distribution);
    }
    joint_search_space_ = std::move(space);
    return;
  }
  std::erase_if(*joint_search_space_, [&trial](const auto& entry) {
    const auto it = trial.distributions.find(entry.first);
    return it == trial.distributions.end() || !(it->second == entry.second);
  });
}

SearchSpace StudyCache::get_joint_search_space() const {
  SearchSpace out;
  if (!joint_search_space_.has_value()) return out;
  for (const auto& [name, distribution] : *joint_search_space_) {
    if (!distribution.is_single()) out.emplace_hint(out.end(), name, distribution);
  }
  return out;
}

}  // namespace volmera
