#include "volmera/core/multi_objective/hypervolume.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <vector>

#include "multi_objective/staircase.hpp"
#include "volmera/core/error.hpp"
#include "volmera/core/float_format.hpp"
#include "volmera/core/multi_objective/nds.hpp"

namespace volmera {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// f(r - p): the positive part, with NaN (from inf - inf) counted as 0.
double side(double r, double p) {
  const double x = r - p;
  return x > 0.0 ? x : 0.0;
}

// The volume of the box whose k-th side is side(ref[k], corner(k)), k < d. A
// zero side makes the box empty even when another side is infinite;
// otherwise an infinite side makes it infinite, even when the finite sides'
// product underflows to zero.
template <class Corner>
double box_volume_of(const double* ref, std::size_t d, Corner corner) {
  double volume = 1.0;
  bool infinite = false;
  for (std::size_t k = 0; k < d; ++k) {
    const double s = side(ref[k], corner(k));
    if (s == 0.0) return 0.0;
    if (std::isinf(s)) {
      infinite = true;
    } else {
      volume *= s;
    }
  }
  return infinite ? kInf : volume;
}

// The box volume from `point` to `ref` over the first d objectives.
double box_volume(const double* point, const double* ref, std::size_t d) {
  return box_volume_of(ref, d, [point](std::size_t k) { return point[k]; });
}

// The box volume of the componentwise maximum of p and q.
double meet_volume(const double* p, const double* q, const double* ref, std::size_t d) {
  return box_volume_of(ref, d, [p, q](std::size_t k) { return std::max(p[k], q[k]); });
}

bool strictly_below(const double* p, const double* ref, std::size_t d) {
  for (std::size_t k = 0; k < d; ++k) {
    if (!(p[k] < ref[k])) return false;
  }
  return true;
}

// Two points: both boxes minus their intersection, the sum taken first.
double two_point_volume(const double* p, const double* q, const double* ref, std::size_t d) {
  return (box_volume(p, ref, d) + box_volume(q, ref, d)) - meet_volume(p, q, ref, d);
}

// Two objectives, rows in lexicographic order: each row that lowers the
// running minimum of the second value adds the strip between the two minima.
double sweep_2d(RowMatrixView rows, std::span<const std::size_t> ordered, const double* ref) {
  double volume = 0.0;
  double lowest = ref[1];
  for (std::size_t pos : ordered) {
    const double* p = rows.row_ptr(pos);
    if (!(p[0] < ref[0])) break;
    if (p[1] < lowest) {
      volume += (ref[0] - p[0]) * (lowest - p[1]);
      lowest = p[1];
    }
  }
  return volume;
}

// Four objectives, all points strictly below the reference and finite.
//
// Points enter in ascending order of the fourth objective; each entry adds its
// exclusive three-objective contribution to the running volume of the slice,
// and the slice volume is integrated up to the next point's fourth value. The
// contribution of p is a sweep upwards in the third objective over the area of
// p's (first, second) rectangle that the points already entered leave
// uncovered.
//
// The entered points are kept twice, sorted by the first and by the third
// objective, and only while no later point covers them in the first three
// objectives: a covered box lies inside the coverer's for every later slice.
// Each contribution then costs one pass over the kept points plus staircase
// updates.
class Sweep4d {
 public:
  Sweep4d(RowMatrixView rows, std::span<const std::size_t> positions, const double* ref) : ref_(ref) {
    points_.reserve(positions.size());
    for (std::size_t pos : positions) {
      const double* p = rows.row_ptr(pos);
      points_.push_back({p[0], p[1], p[2], p[3]});
    }
    std::sort(points_.begin(), points_.end(), [](const Point& a, const Point& b) { return a.w < b.w; });
    by_x_.reserve(points_.size());
    by_z_.reserve(points_.size());
  }

  double run() {
    double slice = 0.0;
    double volume = 0.0;
    for (std::size_t t = 0; t < points_.size(); ++t) {
      const Point& p = points_[t];
      const std::optional<double> gain = contribution(p);
      if (gain) {
        slice += *gain;
        enter(p);
      }
      const double next_w = t + 1 < points_.size() ? points_[t + 1].w : ref_[3];
      volume += slice * (next_w - p.w);
    }
    return volume;
  }

 private:
  struct Point {
    double x;
    double y;
    double z;
    double w;
  };

  static bool covers(const Point& p, const Point& q) { return p.x <= q.x && p.y <= q.y && p.z <= q.z; }

  // p's exclusive volume in the first three objectives; none when a kept
  // point covers p there, so that p adds nothing now or later.
  std::optional<double> contribution(const Point& p) {
    stairs_.reset(ref_[0], ref_[1]);
    // The kept points not above p in the third objective cover their part of
    // p's rectangle from the bottom of p's box. Once a corner reaches p's
    // lower edge, points further right cannot add to the staircase.
    for (const Point& q : by_x_) {
      if (q.z > p.z) continue;
      stairs_.push_sorted(std::max(p.x, q.x), std::max(p.y, q.y));
      if (stairs_.back().b == p.y) break;
    }
    if (!stairs_.empty() && stairs_.front().a == p.x && stairs_.front().b == p.y) return std::nullopt;
    double open = stairs_.uncovered(p.x, p.y);
    double z = p.z;
    double result = 0.0;
    auto it = std::upper_bound(by_z_.begin(), by_z_.end(), p.z, [](double v, const Point& q) { return v < q.z; });
    for (; it != by_z_.end(); ++it) {
      const Point& q = *it;
      result += open * (q.z - z);
      z = q.z;
      const double a = std::max(p.x, q.x);
      const double b = std::max(p.y, q.y);
      if (a == p.x && b == p.y) return result;  // the rest of the box is covered
      open = std::max(0.0, open - stairs_.insert(a, b));
    }
    return result + open * (ref_[2] - z);
  }

  // Keeps p and drops the kept points that p covers. Only points at or after
  // p in an order can be covered by it.
  void enter(const Point& p) {
    const auto covered = [&](const Point& q) { return covers(p, q); };
    const auto x_less = [](const Point& q, double v) { return q.x < v; };
    const auto z_less = [](const Point& q, double v) { return q.z < v; };
    auto from_x = std::lower_bound(by_x_.begin(), by_x_.end(), p.x, x_less);
    by_x_.erase(std::remove_if(from_x, by_x_.end(), covered), by_x_.end());
    by_x_.insert(std::lower_bound(by_x_.begin(), by_x_.end(), p.x, x_less), p);
    auto from_z = std::lower_bound(by_z_.begin(), by_z_.end(), p.z, z_less);
    by_z_.erase(std::remove_if(from_z, by_z_.end(), covered), by_z_.end());
    by_z_.insert(std::lower_bound(by_z_.begin(), by_z_.end(), p.z, z_less), p);
  }

  const double* ref_;
  std::vector<Point> points_;  // in ascending order of the fourth objective
  std::vector<Point> by_x_;    // kept entered points by the first objective
  std::vector<Point> by_z_;    // the same points by the third objective
  detail::FlatStaircase stairs_;
};

double volume_of_set(RowMatrixView rows, std::span<const std::size_t> positions,
                     std::span<const double> ref, bool filter);

// Five or more objectives: integrate over the last objective. Points enter in
// ascending order of it; each adds its exclusive contribution in the first
// d - 1 objectives (its box minus the volume of its limited set, the
// componentwise maxima with the points entered before it), which counts from
// its last value up to the reference.
double recurse_on_last(RowMatrixView rows, std::span<const std::size_t> positions,
                       std::span<const double> ref) {
  const std::size_t d = ref.size();
  const std::size_t dm = d - 1;
  std::vector<std::size_t> order(positions.begin(), positions.end());
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return rows.at(a, dm) < rows.at(b, dm);
  });
  const std::span<const double> sub_ref = ref.first(dm);
  std::vector<std::size_t> entered;
  entered.reserve(order.size());
  RowMatrix limited(dm);
  std::vector<std::size_t> limited_positions;
  std::vector<double> meet(dm);
  double volume = 0.0;
  for (std::size_t pos : order) {
    const double* p = rows.row_ptr(pos);
    limited.clear();
    bool covered = false;
    for (std::size_t q_pos : entered) {
      const double* q = rows.row_ptr(q_pos);
      bool q_covers_p = true;
      for (std::size_t k = 0; k < dm; ++k) {
        meet[k] = std::max(p[k], q[k]);
        q_covers_p = q_covers_p && q[k] <= p[k];
      }
      if (q_covers_p) {
        covered = true;
        break;
      }
      limited.push_row(meet);
    }
    // A point covered by an earlier one adds nothing now or later; points
    // that p covers add nothing from here on.
    if (covered) continue;
    std::erase_if(entered, [&](std::size_t q_pos) {
      const double* q = rows.row_ptr(q_pos);
      for (std::size_t k = 0; k < dm; ++k) {
        if (q[k] < p[k]) return false;
      }
      return true;
    });
    entered.push_back(pos);
    limited_positions.resize(limited.n_rows());
    std::iota(limited_positions.begin(), limited_positions.end(), std::size_t{0});
    const double exclusive = box_volume(p, ref.data(), dm) -
                             volume_of_set(limited.view(), limited_positions, sub_ref, true);
    volume += exclusive * (ref[dm] - p[dm]);
  }
  return volume;
}

// The volume of the listed rows, which are NaN-free and have finite boxes,
// with `ref.size()` >= 2 objectives. `filter` removes dominated and repeated
// rows first where the method needs it.
double volume_of_set(RowMatrixView rows, std::span<const std::size_t> positions,
                     std::span<const double> ref, bool filter) {
  const std::size_t d = ref.size();
  std::vector<std::size_t> kept;
  kept.reserve(positions.size());
  for (std::size_t pos : positions) {
    if (strictly_below(rows.row_ptr(pos), ref.data(), d)) kept.push_back(pos);
  }
  if (kept.empty()) return 0.0;
  if (kept.size() == 1) return box_volume(rows.row_ptr(kept[0]), ref.data(), d);
  if (kept.size() == 2) return two_point_volume(rows.row_ptr(kept[0]), rows.row_ptr(kept[1]), ref.data(), d);
  if (d == 2 || d == 3) {
    lex_sort_indices(rows, kept);
    return d == 2 ? sweep_2d(rows, kept, ref.data()) : compute_hypervolume_3d_sorted(rows, kept, ref);
  }
  if (d == 4) return Sweep4d(rows, kept, ref.data()).run();
  if (filter) {
    lex_sort_indices(rows, kept);
    std::vector<std::uint8_t> front;
    std::vector<std::uint8_t> scratch;
    lex_pareto_mark(rows, kept, front, scratch, true);
    std::size_t w = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (front[i]) kept[w++] = kept[i];
    }
    kept.resize(w);
    if (kept.size() == 1) return box_volume(rows.row_ptr(kept[0]), ref.data(), d);
  }
  return recurse_on_last(rows, kept, ref);
}

}  // namespace

double inclusive_hv(std::span<const double> point, std::span<const double> reference_point) {
  return box_volume(point.data(), reference_point.data(), reference_point.size());
}

double compute_hypervolume_3d_sorted(RowMatrixView loss_vals, std::span<const std::size_t> positions,
                                     std::span<const double> reference_point) {
  if (positions.empty()) return 0.0;
  const double* ref = reference_point.data();
  for (std::size_t pos : positions) {
    if (std::isinf(box_volume(loss_vals.row_ptr(pos), ref, 3))) return kInf;
  }
  // Sweep along the first objective; the staircase holds the union of the
  // (second, third) cross-sections of the boxes met so far.
  detail::TreeStaircase stairs(ref[1], ref[2]);
  double area = 0.0;
  double volume = 0.0;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const double* p = loss_vals.row_ptr(positions[i]);
    area += stairs.insert(p[1], p[2]);
    const double next_x = i + 1 < positions.size() ? loss_vals.at(positions[i + 1], 0) : ref[0];
    volume += area * side(next_x, p[0]);
  }
  return volume;
}

double compute_hypervolume_with(RowMatrixView loss_vals, std::span<const double> reference_point,
                                bool assume_pareto) {
  const std::size_t n = loss_vals.n_rows();
  if (n == 0) return 0.0;
  const std::size_t d = reference_point.size();
  if (d == 0) broken_invariant("reference_point must be non-empty");
  for (std::size_t k = 0; k < d; ++k) {
    if (std::isnan(reference_point[k])) broken_invariant(str_cat("reference_point[", k, "] is NaN"));
  }
  if (loss_vals.n_cols() != d) {
    broken_invariant(str_cat("dim mismatch: loss_vals[0].len() == ", loss_vals.n_cols(),
                             ", expected ", d));
  }

  std::vector<std::size_t> kept;
  kept.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = loss_vals.row_ptr(i);
    if (std::none_of(row, row + d, [](double v) { return std::isnan(v); })) kept.push_back(i);
  }
  if (kept.empty()) return 0.0;
  // The union holds every box: one infinite box makes the volume infinite.
  // Deciding this first keeps inf - inf out of the methods below.
  for (std::size_t pos : kept) {
    if (std::isinf(box_volume(loss_vals.row_ptr(pos), reference_point.data(), d))) return kInf;
  }

  if (kept.size() <= 2 && !assume_pareto) {
    lex_sort_indices(loss_vals, kept);
    std::vector<std::uint8_t> front;
    std::vector<std::uint8_t> scratch;
    lex_pareto_mark(loss_vals, kept, front, scratch, true);
    if (!front[kept.size() - 1]) kept.pop_back();
  }
  if (kept.size() == 1) return box_volume(loss_vals.row_ptr(kept[0]), reference_point.data(), d);
  if (kept.size() == 2) {
    lex_sort_indices(loss_vals, kept);
    return two_point_volume(loss_vals.row_ptr(kept[0]), loss_vals.row_ptr(kept[1]),
                            reference_point.data(), d);
  }
  if (d == 1) {
    double best = 0.0;
    for (std::size_t pos : kept) best = std::max(best, side(reference_point[0], loss_vals.at(pos, 0)));
    return best;
  }
  return volume_of_set(loss_vals, kept, reference_point, !assume_pareto);
}

}  // namespace volmera
