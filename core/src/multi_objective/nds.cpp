#include "volmera/core/multi_objective/nds.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "volmera/core/error.hpp"

namespace volmera {

namespace {

bool lex_less(const double* a, const double* b, std::size_t d) {
  for (std::size_t k = 0; k < d; ++k) {
    const std::int64_t ka = total_order_key(a[k]);
    const std::int64_t kb = total_order_key(b[k]);
    if (ka != kb) return ka < kb;
  }
  return false;
}

bool row_has_nan(const double* row, std::size_t d) {
  for (std::size_t k = 0; k < d; ++k) {
    if (std::isnan(row[k])) return true;
  }
  return false;
}

// Whether an earlier front member p removes the later row q: no objective has
// q < p, and (unless duplicates go too) at least one has q > p.
bool removes(const double* p, const double* q, std::size_t d, bool drop_duplicates) {
  bool any_greater = false;
  for (std::size_t k = 0; k < d; ++k) {
    if (q[k] < p[k]) return false;
    any_greater = any_greater || q[k] > p[k];
  }
  return drop_duplicates || any_greater;
}

bool any_listed_nan(RowMatrixView rows, std::span<const std::size_t> ordered) {
  for (std::size_t pos : ordered) {
    if (row_has_nan(rows.row_ptr(pos), rows.n_cols())) return true;
  }
  return false;
}

// The definition of the mark, usable for any number of objectives and for
// rows holding NaN: each surviving row removes the later rows it covers.
void mark_quadratic(RowMatrixView rows, std::span<const std::size_t> ordered,
                    std::vector<std::uint8_t>& alive, bool drop_duplicates) {
  const std::size_t m = ordered.size();
  const std::size_t d = rows.n_cols();
  for (std::size_t i = 0; i < m; ++i) {
    if (!alive[i]) continue;
    const double* p = rows.row_ptr(ordered[i]);
    for (std::size_t j = i + 1; j < m; ++j) {
      if (!alive[j]) continue;
      if (removes(p, rows.row_ptr(ordered[j]), d, drop_duplicates)) alive[j] = 0;
    }
  }
}

// Any number of objectives without NaN. A row is on the front exactly when
// no earlier front member covers it (covering is transitive without NaN), so
// each row is checked against the members found so far, kept contiguous, and
// the check stops at the first member that covers it.
void mark_against_front(RowMatrixView rows, std::span<const std::size_t> ordered,
                        std::vector<std::uint8_t>& alive, bool drop_duplicates) {
  const std::size_t d = rows.n_cols();
  std::vector<double> members;
  members.reserve(std::min<std::size_t>(ordered.size(), 256) * d);
  std::size_t n_members = 0;
  for (std::size_t j = 0; j < ordered.size(); ++j) {
    const double* q = rows.row_ptr(ordered[j]);
    bool covered = false;
    // Recent members are the likeliest to cover the next rows in the order.
    for (std::size_t i = n_members; i-- > 0 && !covered;) {
      covered = removes(members.data() + i * d, q, d, drop_duplicates);
    }
    if (covered) {
      alive[j] = 0;
    } else {
      members.insert(members.end(), q, q + d);
      ++n_members;
    }
  }
}

// Two objectives without NaN. In lexicographic order a new front member has
// a second value no larger than any earlier member, so the last member alone
// decides whether a row is covered.
void mark_two(RowMatrixView rows, std::span<const std::size_t> ordered,
              std::vector<std::uint8_t>& alive, bool drop_duplicates) {
  const double* last = rows.row_ptr(ordered[0]);
  for (std::size_t j = 1; j < ordered.size(); ++j) {
    const double* q = rows.row_ptr(ordered[j]);
    bool covered;
    if (last[1] < q[1]) {
      covered = true;
    } else if (last[1] > q[1]) {
      covered = false;
    } else {
      covered = drop_duplicates || last[0] < q[0];
    }
    if (covered) {
      alive[j] = 0;
    } else {
      last = q;
    }
  }
}

// Three objectives without NaN: the front members seen so far, projected on
// the last two objectives, kept as a staircase (second value ascending, third
// strictly descending). Each entry remembers the smallest first value among
// members with exactly its projection, which settles ties of the projection.
void mark_three(RowMatrixView rows, std::span<const std::size_t> ordered,
                std::vector<std::uint8_t>& alive, bool drop_duplicates) {
  struct Entry {
    double z;
    double x;
  };
  std::map<double, Entry> stairs;
  for (std::size_t j = 0; j < ordered.size(); ++j) {
    const double* q = rows.row_ptr(ordered[j]);
    const double x = q[0];
    const double y = q[1];
    const double z = q[2];
    auto after = stairs.upper_bound(y);
    if (after != stairs.begin()) {
      const auto& [py, entry] = *std::prev(after);
      bool covered;
      if (entry.z < z) {
        covered = true;
      } else if (entry.z > z) {
        covered = false;
      } else if (py < y) {
        covered = true;
      } else {
        covered = drop_duplicates || entry.x < x;
      }
      if (covered) {
        alive[j] = 0;
        continue;
      }
      // Not covered but with an equal projection: an identical row kept
      // without drop_duplicates; the entry already stands for it.
      if (entry.z == z) continue;
    }
    auto first = stairs.lower_bound(y);
    auto last = first;
    while (last != stairs.end() && last->second.z >= z) ++last;
    stairs.erase(first, last);
    stairs.emplace_hint(last, y, Entry{z, x});
  }
}

}  // namespace

void lex_sort_indices(RowMatrixView rows, std::span<std::size_t> positions) {
  const std::size_t d = rows.n_cols();
  std::sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
    return lex_less(rows.row_ptr(a), rows.row_ptr(b), d);
  });
}

void lex_pareto_mark(RowMatrixView rows, std::span<const std::size_t> ordered,
                     std::vector<std::uint8_t>& front, std::vector<std::uint8_t>& scratch,
                     bool drop_duplicates) {
  if (ordered.empty()) broken_invariant("lex_pareto_mark: the list of rows is empty");
  const std::size_t m = ordered.size();
  scratch.assign(m, 1);
  const std::size_t d = rows.n_cols();
  // The dedicated paths need NaN-free rows: with NaN the dominance test is
  // not transitive and only the pairwise definition gives the documented result.
  if (d >= 1 && !any_listed_nan(rows, ordered)) {
    if (d == 2) {
      mark_two(rows, ordered, scratch, drop_duplicates);
    } else if (d == 3) {
      mark_three(rows, ordered, scratch, drop_duplicates);
    } else {
      mark_against_front(rows, ordered, scratch, drop_duplicates);
    }
  } else {
    mark_quadratic(rows, ordered, scratch, drop_duplicates);
  }
  // A place is on the front exactly when it was still alive when reached.
  front.assign(scratch.begin(), scratch.end());
}

std::vector<std::size_t> fast_non_dominated_sort_partial(RowMatrixView rows, std::size_t n_below) {
  const std::size_t n = rows.n_rows();
  const std::size_t d = rows.n_cols();
  std::vector<std::size_t> ranks(n, 0);
  if (n == 0) return ranks;
  const std::size_t limit = std::min(n, n_below);

  std::vector<std::size_t> clean;
  std::vector<std::size_t> with_nan;
  for (std::size_t i = 0; i < n; ++i) {
    (row_has_nan(rows.row_ptr(i), d) ? with_nan : clean).push_back(i);
  }
  if (!with_nan.empty()) {
    if (clean.empty()) return ranks;  // every row gets rank 0
    RowMatrix sub(d);
    sub.reserve_rows(clean.size());
    for (std::size_t i : clean) sub.push_row(rows.row(i));
    const std::vector<std::size_t> sub_ranks = fast_non_dominated_sort_partial(sub.view(), limit);
    const std::size_t worst = *std::max_element(sub_ranks.begin(), sub_ranks.end());
    for (std::size_t j = 0; j < clean.size(); ++j) ranks[clean[j]] = sub_ranks[j];
    for (std::size_t i : with_nan) ranks[i] = worst + 1;
    return ranks;
  }

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  lex_sort_indices(rows, order);

  if (d == 2) {
    // Each front's tail is the second value of its latest row; tails never
    // decrease from one front to the next, so a bisection finds the first
    // front whose rows do not cover the current row.
    std::vector<double> tails;
    const double* prev = nullptr;
    std::size_t prev_rank = 0;
    for (std::size_t pos : order) {
      const double* row = rows.row_ptr(pos);
      std::size_t rank;
      if (prev != nullptr && row[0] == prev[0] && row[1] == prev[1]) {
        rank = prev_rank;
      } else {
        const auto it = std::upper_bound(tails.begin(), tails.end(), row[1]);
        rank = static_cast<std::size_t>(it - tails.begin());
        if (it == tails.end()) {
          tails.push_back(row[1]);
        } else {
          *it = row[1];
        }
      }
      ranks[pos] = rank;
      prev = row;
      prev_rank = rank;
    }
    return ranks;
  }

  if (limit == 0) return ranks;
  std::vector<std::size_t> remaining = std::move(order);
  std::vector<std::size_t> next;
  std::vector<std::uint8_t> front;
  std::vector<std::uint8_t> scratch;
  std::size_t ranked = 0;
  std::size_t k = 0;
  while (!remaining.empty() && ranked < limit) {
    lex_pareto_mark(rows, remaining, front, scratch, false);
    next.clear();
    for (std::size_t i = 0; i < remaining.size(); ++i) {
      if (front[i]) {
        ranks[remaining[i]] = k;
        ++ranked;
      } else {
        next.push_back(remaining[i]);
      }
    }
    remaining.swap(next);
    ++k;
  }
  for (std::size_t pos : remaining) ranks[pos] = k;
  return ranks;
}

std::vector<std::size_t> fast_non_dominated_sort_partial(std::span<const std::span<const double>> rows,
                                                         std::size_t n_below) {
  if (rows.empty()) return {};
  const RowMatrix packed = RowMatrix::from_rows(rows, "fast_non_dominated_sort_partial");
  return fast_non_dominated_sort_partial(packed.view(), n_below);
}

}  // namespace volmera
