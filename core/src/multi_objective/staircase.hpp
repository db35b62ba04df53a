// The two-dimensional staircase behind the hypervolume sweeps: the union of
// boxes [a, upper_a] x [b, upper_b] kept as its non-dominated corners.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <vector>

namespace volmera::detail {

/// The area that a new corner (a, b) adds to a staircase: `last` starts at
/// the first corner whose a is not below the new one's and `height` is the b
/// of the corner before it (or the upper bound); the strips under the corners
/// the new one covers are summed, and `last` ends at the first corner it does
/// not cover. Shared by both storages of the staircase.
template <class It, class GetA, class GetB>
double covered_strips(It& last, It end, double a, double b, double height, double upper_a, GetA get_a,
                      GetB get_b) {
  double from = a;
  double added = 0.0;
  for (; last != end && get_b(*last) >= b; ++last) {
    added += (get_a(*last) - from) * (height - b);
    from = get_a(*last);
    height = get_b(*last);
  }
  const double to = last != end ? get_a(*last) : upper_a;
  added += (to - from) * (height - b);
  return added;
}

/// Corners sorted by a ascending with b strictly descending; no corner
/// dominates another. `insert` returns the area the new box adds to the union.
/// Flat storage: a sorted vector, fastest for the small staircases of the
/// incremental four-objective sweep, where the buffer is reused.
class FlatStaircase {
 public:
  struct Corner {
    double a;
    double b;
  };

  void reset(double upper_a, double upper_b) {
    corners_.clear();
    upper_a_ = upper_a;
    upper_b_ = upper_b;
  }
  bool empty() const { return corners_.empty(); }
  const Corner& front() const { return corners_.front(); }
  const Corner& back() const { return corners_.back(); }

  /// Appends a corner whose a is not below any corner's a, as long as the
  /// corners are fed in ascending a; dominated corners are skipped.
  void push_sorted(double a, double b) {
    if (!corners_.empty()) {
      if (corners_.back().b <= b) return;
      while (!corners_.empty() && corners_.back().a == a) corners_.pop_back();
    }
    corners_.push_back({a, b});
  }

  /// The area of [lower_a, upper_a] x [lower_b, upper_b] not covered by the union.
  double uncovered(double lower_a, double lower_b) const {
    if (corners_.empty()) return (upper_a_ - lower_a) * (upper_b_ - lower_b);
    double area = (corners_.front().a - lower_a) * (upper_b_ - lower_b);
    for (std::size_t i = 0; i < corners_.size(); ++i) {
      const double next_a = i + 1 < corners_.size() ? corners_[i + 1].a : upper_a_;
      area += (next_a - corners_[i].a) * (corners_[i].b - lower_b);
    }
    return area;
  }

  double insert(double a, double b) {
    auto after = std::upper_bound(corners_.begin(), corners_.end(), a,
                                  [](double v, const Corner& c) { return v < c.a; });
    if (after != corners_.begin() && std::prev(after)->b <= b) return 0.0;
    auto first = std::lower_bound(corners_.begin(), after, a,
                                  [](const Corner& c, double v) { return c.a < v; });
    const double height = first != corners_.begin() ? std::prev(first)->b : upper_b_;
    auto last = first;
    const double added = covered_strips(
        last, corners_.end(), a, b, height, upper_a_, [](const Corner& c) { return c.a; },
        [](const Corner& c) { return c.b; });
    if (first == last) {
      corners_.insert(first, Corner{a, b});
    } else {
      *first = Corner{a, b};
      corners_.erase(first + 1, last);
    }
    return added;
  }

 private:
  std::vector<Corner> corners_;
  double upper_a_ = 0.0;
  double upper_b_ = 0.0;
};

/// The same staircase in a balanced tree: O(log n) amortised per insertion
/// whatever the shape of the front, for the three-objective sweep over
/// arbitrarily many points.
class TreeStaircase {
 public:
  TreeStaircase(double upper_a, double upper_b) : upper_a_(upper_a), upper_b_(upper_b) {}

  double insert(double a, double b) {
    auto after = corners_.upper_bound(a);
    if (after != corners_.begin() && std::prev(after)->second <= b) return 0.0;
    auto first = corners_.lower_bound(a);
    const double height = first != corners_.begin() ? std::prev(first)->second : upper_b_;
    auto last = first;
    const double added = covered_strips(
        last, corners_.end(), a, b, height, upper_a_, [](const auto& c) { return c.first; },
        [](const auto& c) { return c.second; });
    corners_.erase(first, last);
    corners_.emplace_hint(last, a, b);
    return added;
  }

 private:
  std::map<double, double> corners_;
  double upper_a_;
  double upper_b_;
};

}  // namespace volmera::detail
