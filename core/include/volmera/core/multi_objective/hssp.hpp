// Hypervolume subset selection: greedily picks k points whose union of boxes
// against a reference point is large (minimisation), with a per-thread cache
// of the last answer.
//
//   RowMatrix rows(2);
//   for (auto [x, y] : {std::pair{1.0, 3.0}, {2.0, 2.0}, {3.0, 1.0}}) {
//     const double row[] = {x, y};
//     rows.push_row(row);
//   }
//   const std::size_t labels[] = {0, 1, 2};
//   const double ref[] = {4.0, 4.0};
//   hypervolume_subset_selection(rows, labels, ref, 2);   // {1, 0}
//
// Each step takes the point that adds the most volume to the points already
// taken; the first of equal gains wins. Rows holding a NaN are taken only
// after all others, in row order; a NaN in the reference point disables the
// selection (the first k labels are returned).
//
// Thread safety: pure apart from the cache, which is thread_local, so calls on
// different threads share nothing and need no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "volmera/core/multi_objective/row_matrix.hpp"

namespace volmera {

/// Picks min(k, n) of the n rows and returns their labels in the order taken.
/// `labels` has one entry per row (a broken invariant otherwise); the rows have
/// the reference point's length d >= 1 whenever a selection takes place.
/// k = 0 gives an empty list, k >= n all labels in row order.
///
/// Two objectives with finite rows use `solve_hssp_2d`; otherwise a lazy
/// greedy keeps an upper bound of every candidate's gain and evaluates exactly
/// only the candidates whose bound can still beat the best exact gain of the
/// step. Once the taken volume is infinite, the remaining gains cannot be told
/// apart and the rest is filled in a fixed order.
///
/// A repeated call on the same thread with bit-identical inputs (rows,
/// labels, reference point, k; 0.0 and -0.0 differ) returns the stored answer.
[[nodiscard]] std::vector<std::size_t> hypervolume_subset_selection(
    RowMatrixView rows, std::span<const std::size_t> labels,
    std::span<const double> reference_point, std::size_t k);

/// The greedy for two objectives in O(n log n + k n): after each pick, every
/// remaining point's exclusive rectangle is clipped by the picked point, which
/// keeps the gains exact for mutually non-dominated points. Reads the first two
/// values of each row and of the reference point. Needs k < n.
[[nodiscard]] std::vector<std::size_t> solve_hssp_2d(RowMatrixView rows,
                                                     std::span<const std::size_t> labels,
                                                     std::span<const double> reference_point,
                                                     std::size_t k);

/// How the calling thread's cache has served `hypervolume_subset_selection`:
/// answers returned from it and selections computed (and stored).
struct HssCacheStats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};
[[nodiscard]] HssCacheStats hssp_cache_stats();

}  // namespace volmera
