/*
 * Chooses k of n rows of objective values greedily, taking the point that adds the most
 * hypervolume against the reference point at each step, and returns the labels of the chosen rows
 * in the order they were taken. hypervolume_subset_selection settles the trivial cases and NaN
 * input, then looks in a per-thread cache of the last answer. On a miss it runs solve_hssp_2d for
 * finite two-objective data and greedy_lazy for everything else, then stores the answer. The cache
 * and its hit and miss counts are thread_local, so threads never share them.
 */
#include "volmera/core/multi_objective/hssp.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>

#include "volmera/core/error.hpp"
#include "volmera/core/multi_objective/hypervolume.hpp"

namespace volmera {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The last computed selection of this thread, with the inputs it answers.
struct HssCacheEntry {
  // Copied so that a later call can be compared bit for bit, even after the caller's buffer has
  // changed.
  std::vector<double> rows;  // n x d values, row after row
  std::vector<std::size_t> labels;
  std::size_t subset_size = 0;
  std::vector<double> reference_point;
  std::vector<std::size_t> result;
};

// Holds only the most recent computation; every miss replaces it.
thread_local std::optional<HssCacheEntry> t_cache;
thread_local HssCacheStats t_cache_stats;

// A bitwise comparison, so equal NaN bit patterns match while 0.0 and -0.0 do not; a mismatch only
// costs a miss. The empty check keeps memcmp away from a possibly null data pointer.
bool same_bits(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

std::span<const double> all_values(RowMatrixView rows) {
  return {rows.data(), rows.n_rows() * rows.n_cols()};
}

std::optional<std::vector<std::size_t>> cached_answer(RowMatrixView rows,
                                                      std::span<const std::size_t> labels,
                                                      std::span<const double> ref, std::size_t k) {
  if (!t_cache) return std::nullopt;
  const HssCacheEntry& entry = *t_cache;
  if (entry.subset_size != k || !std::ranges::equal(entry.labels, labels) ||
      !same_bits(entry.reference_point, ref) || !same_bits(entry.rows, all_values(rows))) {
    return std::nullopt;
  }
  return entry.result;
}

bool row_has_nan(std::span<const double> row) {
  return std::ranges::any_of(row, [](double v) { return std::isnan(v); });
}

// g(v) = max(v, 0) with NaN as 0, and a side of zero empties the rectangle
// even against an infinite side.
double rectangle(double width, double height) {
  const double w = width > 0.0 ? width : 0.0;
  const double h = height > 0.0 ? height : 0.0;
  if (w == 0.0 || h == 0.0) return 0.0;
  return w * h;
}

double meet_volume(std::span<const double> p, std::span<const double> q, std::span<const double> ref,
                   std::vector<double>& meet) {
  // The componentwise maximum is the corner of the intersection of the two boxes, so the result is
  // their shared volume; meet must already hold ref.size() entries.
  for (std::size_t j = 0; j < ref.size(); ++j) meet[j] = std::max(p[j], q[j]);
  return inclusive_hv(meet, ref);
}

// The lazy greedy for any number of objectives. `gain[i]` is an upper bound of
// candidate i's exclusive contribution, made exact before it can be taken.
std::vector<std::size_t> greedy_lazy(RowMatrixView rows, std::span<const std::size_t> labels,
                                     std::span<const double> ref, std::size_t k) {
  const std::size_t d = ref.size();
  std::vector<std::size_t> candidates(rows.n_rows());
  std::iota(candidates.begin(), candidates.end(), std::size_t{0});
  std::vector<double> box(rows.n_rows());
  for (std::size_t i = 0; i < rows.n_rows(); ++i) box[i] = inclusive_hv(rows.row(i), ref);
  // With nothing taken yet, each candidate's exclusive contribution is its whole box.
  std::vector<double> gain = box;

  std::vector<std::size_t> result;
  result.reserve(k);
  // Taken points, row after row, with room for one candidate at the end.
  std::vector<double> taken;
  std::vector<double> meets;
  std::vector<double> meet(d);
  std::vector<std::size_t> order;
  double total = 0.0;

  while (true) {
    std::size_t pick = 0;
    // Starting at -inf means even a zero gain is picked; on ties the lowest index wins.
    double pick_gain = -kInf;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (gain[i] > pick_gain) {
        pick = i;
        pick_gain = gain[i];
      }
    }
    const std::size_t taken_row = candidates[pick];
    const double taken_gain = gain[pick];
    result.push_back(labels[taken_row]);
    const std::span<const double> s = rows.row(taken_row);
    taken.insert(taken.end(), s.begin(), s.end());
    // Swap-remove keeps candidates and gain aligned index for index, at the cost of reordering
    // them.
    candidates[pick] = candidates.back();
    candidates.pop_back();
    gain[pick] = gain.back();
    gain.pop_back();
    // The last pick needs no gain updates, so the loop stops before touching total.
    if (candidates.empty() || result.size() == k) break;

    total += taken_gain;
    // Once total is infinite, exact gains would involve inf - inf. Setting every gain to inf makes
    // each later pick a tie that the first index wins.
    if (!std::isfinite(total)) {
      std::fill(gain.begin(), gain.end(), kInf);
      continue;
    }

    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const std::size_t c = candidates[i];
      // Contributions only shrink as more points are taken, so the box minus its overlap with the
      // new point is still an upper bound, and keeping the smaller bound tightens it.
      const double bound = box[c] - meet_volume(rows.row(c), s, ref, meet);
      if (bound < gain[i]) gain[i] = bound;
    }

    order.resize(candidates.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Visits candidates from the largest bound down.
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return total_order_less(gain[b], gain[a]); });
    const std::size_t n_taken = result.size();
    double best = 0.0;
    for (std::size_t i : order) {
      if (!std::isfinite(gain[i])) {
        gain[i] = kInf;
        best = kInf;
        continue;
      }
      // Every remaining entry is an upper bound below an exact gain already found, so it cannot be
      // the next pick.
      if (gain[i] < best) break;
      const std::size_t c = candidates[i];
      const std::span<const double> p = rows.row(c);
      double exact;
      // Below four objectives the gain is the hypervolume with p added minus the current total.
      // The slot for p is appended to taken and then cut off again.
      if (d < 4) {
        taken.insert(taken.end(), p.begin(), p.end());
        exact = compute_hypervolume_with(RowMatrixView(taken.data(), n_taken + 1, d), ref, true) - total;
        taken.resize(n_taken * d);
      } else {
        // From four objectives up, the gain is p's box minus the volume of its meets with every
        // taken point, with filtering of dominated rows requested.
        meets.resize(n_taken * d);
        for (std::size_t t = 0; t < n_taken; ++t) {
          for (std::size_t j = 0; j < d; ++j) meets[t * d + j] = std::max(p[j], taken[t * d + j]);
        }
        exact = box[c] - compute_hypervolume_with(RowMatrixView(meets.data(), n_taken, d), ref, false);
      }
      // The next pick sees exact values for the top candidates and bounds below them for the rest,
      // so the largest gain it finds is exact or infinite.
      gain[i] = exact;
      if (exact > best) best = exact;
    }
  }
  return result;
}

}  // namespace

// Sorting by the first objective lets each point's exclusive area be the rectangle up to right[i]
// and upper[i]. For example, with ref (10,10) and points (1,5), (3,2), (6,1) the areas are 45, 56
// and 36, so (3,2) is taken first. That caps (1,5) at right 3, giving area 10, and (6,1) at upper
// 2, giving area 4.
std::vector<std::size_t> solve_hssp_2d(RowMatrixView rows, std::span<const std::size_t> labels,
                                       std::span<const double> reference_point, std::size_t k) {
  const std::size_t n = rows.n_rows();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const std::int64_t xa = total_order_key(rows.at(a, 0));
    const std::int64_t xb = total_order_key(rows.at(b, 0));
    if (xa != xb) return xa < xb;
    return total_order_less(rows.at(a, 1), rows.at(b, 1));
  });
  std::vector<std::size_t> label(n);
  std::vector<double> x(n);
  std::vector<double> y(n);
  for (std::size_t i = 0; i < n; ++i) {
    label[i] = labels[order[i]];
    x[i] = rows.at(order[i], 0);
    y[i] = rows.at(order[i], 1);
  }
  // Right and upper bounds of each point's exclusive rectangle.
  std::vector<double> right(n, reference_point[0]);
  std::vector<double> upper(n, reference_point[1]);

  std::vector<std::size_t> result;
  result.reserve(k);
  // Stops after k picks or when no points are left.
  for (std::size_t step = 0; step < k && !x.empty(); ++step) {
    std::size_t w = 0;
    double best = -kInf;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double c = rectangle(right[i] - x[i], upper[i] - y[i]);
      if (c > best) {
        best = c;
        w = i;
      }
    }
    result.push_back(label[w]);
    const double xw = x[w];
    const double yw = y[w];
    label.erase(label.begin() + static_cast<std::ptrdiff_t>(w));
    x.erase(x.begin() + static_cast<std::ptrdiff_t>(w));
    y.erase(y.begin() + static_cast<std::ptrdiff_t>(w));
    right.erase(right.begin() + static_cast<std::ptrdiff_t>(w));
    upper.erase(upper.begin() + static_cast<std::ptrdiff_t>(w));
    // After the erase, indices below w are the points to the left of the taken one, and the rest
    // are the points to its right.
    for (std::size_t i = 0; i < w; ++i) right[i] = std::min(right[i], xw);
    for (std::size_t i = w; i < upper.size(); ++i) upper[i] = std::min(upper[i], yw);
  }
  return result;
}

std::vector<std::size_t> hypervolume_subset_selection(RowMatrixView rows,
                                                      std::span<const std::size_t> labels,
                                                      std::span<const double> reference_point,
                                                      std::size_t k) {
  const std::size_t n = rows.n_rows();
  if (labels.size() != n) {
    broken_invariant(str_cat("hypervolume_subset_selection: ", n, " rows but ", labels.size(),
                             " labels"));
  }
  if (k == 0) return {};
  // When k is at least n, every label is returned in input order, with no ordering by gain.
  if (k >= n) return {labels.begin(), labels.end()};
  // A NaN reference leaves nothing to measure, so the first k labels are returned.
  if (row_has_nan(reference_point)) return {labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(k)};

  const std::size_t d = rows.n_cols();
  std::vector<std::size_t> clean;
  std::vector<std::size_t> with_nan;
  // Rows holding NaN are chosen only after the clean rows: the clean subproblem is solved by
  // recursion, which caches its own answer, and NaN rows then fill the result in input order up to
  // k.
  for (std::size_t i = 0; i < n; ++i) (row_has_nan(rows.row(i)) ? with_nan : clean).push_back(i);
  if (!with_nan.empty()) {
    RowMatrix sub(d);
    sub.reserve_rows(clean.size());
    std::vector<std::size_t> sub_labels;
    sub_labels.reserve(clean.size());
    for (std::size_t i : clean) {
      sub.push_row(rows.row(i));
      sub_labels.push_back(labels[i]);
    }
    std::vector<std::size_t> result =
        hypervolume_subset_selection(sub.view(), sub_labels, reference_point, std::min(k, clean.size()));
    for (std::size_t i : with_nan) {
      if (result.size() >= k) break;
      result.push_back(labels[i]);
    }
    return result;
  }

  // Checked only here, so a dimension mismatch in input that holds NaN goes unreported.
  if (reference_point.empty() || d != reference_point.size()) {
    broken_invariant(str_cat("hypervolume_subset_selection: rows have ", d,
                             " values but the reference point has ", reference_point.size()));
  }
  if (auto hit = cached_answer(rows, labels, reference_point, k)) {
    ++t_cache_stats.hits;
    return *std::move(hit);
  }
  ++t_cache_stats.misses;

  const std::span<const double> values = all_values(rows);
  const bool finite = std::ranges::all_of(values, [](double v) { return std::isfinite(v); });
  // Infinite values go to greedy_lazy, which handles an infinite running total.
  std::vector<std::size_t> result = d == 2 && finite ? solve_hssp_2d(rows, labels, reference_point, k)
                                                     : greedy_lazy(rows, labels, reference_point, k);
  t_cache = HssCacheEntry{
      .rows = {values.begin(), values.end()},
      .labels = {labels.begin(), labels.end()},
      .subset_size = k,
      .reference_point = {reference_point.begin(), reference_point.end()},
      .result = result,
  };
  return result;
}

// Reports the counts for the calling thread only.
HssCacheStats hssp_cache_stats() { return t_cache_stats; }

}  // namespace volmera
