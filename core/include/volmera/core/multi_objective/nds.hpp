// Non-dominated sorting: lexicographic ordering of rows, marking the first
// front of an ordered list, and ranking rows into fronts with an early stop.
//
//   RowMatrix rows(2);
//   rows.push_row({{1.0, 5.0}});
//   rows.push_row({{1.0, 6.0}});
//   rows.push_row({{2.0, 5.0}});
//   auto ranks = fast_non_dominated_sort_partial(rows, 3);   // {0, 1, 1}
//
// Rows are minimised. Row p dominates row q when no objective has q < p and at
// least one has q > p under IEEE comparison: equal rows do not dominate each
// other, a NaN component compares like a tie, and -0.0 equals +0.0. The
// lexicographic order compares values with the IEEE-754 totalOrder.
//
// Everything here is a pure function; misuse by the caller (ragged rows,
// an empty list to `lex_pareto_mark`) throws BrokenInvariant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "volmera/core/multi_objective/row_matrix.hpp"

namespace volmera {

/// Sorts `positions` (row indices into `rows`) into ascending lexicographic
/// order of their rows, comparing all n_cols() values with totalOrder. Not
/// stable: positions of identical rows end in an unspecified order.
void lex_sort_indices(RowMatrixView rows, std::span<std::size_t> positions);

/// Marks the first front of the listed rows. `ordered` is non-empty and in
/// `lex_sort_indices` order. On return `front[i]` is 1 when the row at place i
/// (a place in `ordered`, not a row index) is on the front. `front` and
/// `scratch` are resized to ordered.size(); callers may keep them across calls
/// to avoid reallocating.
///
/// With `drop_duplicates`, of a group of equal rows only the first place is on
/// the front; without it every place of the group is. One quirk is kept on
/// purpose: when two rows first differ by -0.0 against +0.0, the order
/// separates them but the dominance test does not, so the earlier row stays on
/// the front even if the later one dominates it.
void lex_pareto_mark(RowMatrixView rows, std::span<const std::size_t> ordered,
                     std::vector<std::uint8_t>& front, std::vector<std::uint8_t>& scratch,
                     bool drop_duplicates);

/// Gives every row its front number (0 = non-dominated), in row order.
///
/// `n_below` is how many of the best rows the caller needs. With exactly two
/// objectives every row is ranked exactly (O(n log n)). Otherwise fronts are
/// peeled until at least min(n_below, n) rows are ranked; the rows left then
/// all get one catch-all rank, one more than the last peeled front (with
/// n_below = 0 every row gets rank 0). Rows holding a NaN are ranked after all
/// others: they get the largest rank of the other rows plus one (0 when every
/// row holds a NaN). Equal rows always share a rank.
[[nodiscard]] std::vector<std::size_t> fast_non_dominated_sort_partial(RowMatrixView rows,
                                                                       std::size_t n_below);

/// The same for rows held separately. Rows whose length differs from row 0's
/// are a broken invariant: "fast_non_dominated_sort_partial: row {i} has
/// length {len} but row 0 has length {len0}".
[[nodiscard]] std::vector<std::size_t> fast_non_dominated_sort_partial(
    std::span<const std::span<const double>> rows, std::size_t n_below);

}  // namespace volmera
