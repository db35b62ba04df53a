// Hypervolume of a set of points against a reference point, under
// minimisation: the volume of the union of the boxes spanned from each point
// to the reference point.
//
//   RowMatrix front(2);
//   front.push_row({{1.0, 3.0}});
//   front.push_row({{2.0, 2.0}});
//   front.push_row({{3.0, 1.0}});
//   const double ref[] = {4.0, 4.0};
//   compute_hypervolume_with(front, ref, false);   // 6.0
//
// A box factor is f(r_k - p_k) with f(x) = x for x > 0 and 0 otherwise (NaN
// included), so a point that is not below the reference in some objective adds
// nothing. A box with a zero factor has volume 0 even when another factor is
// infinite, and a set holding a box of infinite volume has the volume +inf:
// infinite reference coordinates never produce NaN.
//
// Methods: closed forms for one and two points, an O(n log n) sweep for two
// and three objectives, an O(n^2) incremental sweep for four, and for five or
// more a recursion on the last objective over exclusive contributions whose
// limited sets are filtered to their non-dominated points. All are exact in
// real arithmetic; they differ from one another only in rounding.
//
// Pure functions; misuse (empty or NaN reference point with rows, rows of the
// wrong length) throws BrokenInvariant.
#pragma once

#include <cstddef>
#include <span>

#include "volmera/core/multi_objective/row_matrix.hpp"

namespace volmera {

/// The volume of the box from `point` to `reference_point`: the product of
/// f(r_k - p_k) over k < reference_point.size(), 0 as soon as a factor is 0.
/// `point` has at least reference_point.size() values.
[[nodiscard]] double inclusive_hv(std::span<const double> point,
                                  std::span<const double> reference_point);

/// The hypervolume of the rows at `positions` for exactly three objectives.
/// The positions are in lexicographic order of their rows (see
/// lex_sort_indices), and every listed row is strictly below the reference
/// point in all three objectives. Dominated and repeated rows are allowed.
/// An empty list gives 0.0; a row with an infinite box gives +inf.
[[nodiscard]] double compute_hypervolume_3d_sorted(RowMatrixView loss_vals,
                                                   std::span<const std::size_t> positions,
                                                   std::span<const double> reference_point);

/// The hypervolume of the rows of `loss_vals`.
///
/// No rows: 0.0, whatever the reference point. Otherwise the reference point
/// must be non-empty and NaN-free and have the rows' length; a breach is a
/// broken invariant with the texts "reference_point must be non-empty",
/// "reference_point[{k}] is NaN" (lowest k) and
/// "dim mismatch: loss_vals[0].len() == {n_cols}, expected {d}". Rows holding a
/// NaN are left out. `assume_pareto` tells that the rows need no filtering
/// of dominated and repeated rows; it changes the work done and at most the
/// last bits of the result.
[[nodiscard]] double compute_hypervolume_with(RowMatrixView loss_vals,
                                              std::span<const double> reference_point,
                                              bool assume_pareto);

}  // namespace volmera
