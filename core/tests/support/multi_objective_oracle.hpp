// Slow, obviously correct references for the multi-objective tests: an exact
// grid hypervolume, pairwise-dominance front ranks, and row builders.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "volmera/core/multi_objective/row_matrix.hpp"

namespace volmera::oracle {

/// The blank-separated numbers of one line of the golden data file.
inline std::vector<double> parse_doubles(const std::string& line) {
  std::vector<double> out;
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    double v = 0.0;
    const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
    EXPECT_TRUE(ec == std::errc() && ptr == word.data() + word.size()) << word;
    out.push_back(v);
  }
  return out;
}

inline RowMatrix make_rows(std::initializer_list<std::initializer_list<double>> rows, std::size_t d) {
  RowMatrix m(d);
  for (const auto& r : rows) {
    const std::vector<double> row(r);
    m.push_row(row);
  }
  return m;
}

/// The hypervolume by cutting space into the grid of all coordinates and
/// adding every cell that some box covers: exact in real arithmetic and
/// independent of any sweep. Rows with NaN are ignored; values must be finite.
/// Costs O((n + 1)^d * n): for small sets only.
inline double grid_hypervolume(RowMatrixView rows, const std::vector<double>& ref) {
  const std::size_t d = ref.size();
  std::vector<std::vector<double>> cuts(d);
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < rows.n_rows(); ++i) {
    const auto row = rows.row(i);
    if (std::ranges::any_of(row, [](double v) { return std::isnan(v); })) continue;
    kept.push_back(i);
  }
  for (std::size_t k = 0; k < d; ++k) {
    cuts[k].push_back(ref[k]);
    for (std::size_t i : kept) {
      if (rows.at(i, k) < ref[k]) cuts[k].push_back(rows.at(i, k));
    }
    std::ranges::sort(cuts[k]);
    cuts[k].erase(std::unique(cuts[k].begin(), cuts[k].end()), cuts[k].end());
  }
  double total = 0.0;
  std::vector<std::size_t> cell(d, 0);
  std::function<void(std::size_t)> visit = [&](std::size_t k) {
    if (k == d) {
      // A cell [c_k, c_k+1) is covered when some row is <= its lower corner.
      for (std::size_t i : kept) {
        bool covers = true;
        for (std::size_t j = 0; j < d && covers; ++j) covers = rows.at(i, j) <= cuts[j][cell[j]];
        if (covers) {
          double v = 1.0;
          for (std::size_t j = 0; j < d; ++j) v *= cuts[j][cell[j] + 1] - cuts[j][cell[j]];
          total += v;
          return;
        }
      }
      return;
    }
    for (std::size_t c = 0; c + 1 < cuts[k].size(); ++c) {
      cell[k] = c;
      visit(k + 1);
    }
  };
  if (std::ranges::all_of(cuts, [](const auto& c) { return c.size() >= 2; })) visit(0);
  return total;
}

/// p dominates q: no objective worse, at least one better (IEEE comparisons).
inline bool dominates(std::span<const double> p, std::span<const double> q) {
  bool better = false;
  for (std::size_t k = 0; k < p.size(); ++k) {
    if (q[k] < p[k]) return false;
    better = better || p[k] < q[k];
  }
  return better;
}

/// The true front number of every row (NaN-free rows), by repeated removal of
/// the rows that no remaining row dominates.
inline std::vector<std::size_t> naive_ranks(RowMatrixView rows) {
  const std::size_t n = rows.n_rows();
  std::vector<std::size_t> rank(n, 0);
  std::vector<bool> done(n, false);
  std::size_t left = n;
  for (std::size_t k = 0; left > 0; ++k) {
    std::vector<std::size_t> front;
    for (std::size_t i = 0; i < n; ++i) {
      if (done[i]) continue;
      bool dominated = false;
      for (std::size_t j = 0; j < n && !dominated; ++j) {
        dominated = !done[j] && dominates(rows.row(j), rows.row(i));
      }
      if (!dominated) front.push_back(i);
    }
    for (std::size_t i : front) {
      rank[i] = k;
      done[i] = true;
    }
    left -= front.size();
  }
  return rank;
}

/// Random rows: values drawn from a small grid when `grid` > 0 (to force ties
/// and duplicates), else uniform in [0, 1).
inline RowMatrix random_rows(std::mt19937_64& gen, std::size_t n, std::size_t d, int grid = 0) {
  RowMatrix m(d);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::uniform_int_distribution<int> g(0, std::max(grid - 1, 0));
  std::vector<double> row(d);
  for (std::size_t i = 0; i < n; ++i) {
    for (auto& v : row) v = grid > 0 ? static_cast<double>(g(gen)) / grid : u(gen);
    m.push_row(row);
  }
  return m;
}

/// Random mutually non-dominated rows: points on the positive part of the
/// unit sphere (a concave front under minimisation).
inline RowMatrix random_sphere_front(std::mt19937_64& gen, std::size_t n, std::size_t d) {
  RowMatrix m(d);
  std::normal_distribution<double> nd(0.0, 1.0);
  std::vector<double> row(d);
  for (std::size_t i = 0; i < n; ++i) {
    double norm = 0.0;
    for (auto& v : row) {
      v = std::abs(nd(gen));
      norm += v * v;
    }
    for (auto& v : row) v /= std::sqrt(norm);
    m.push_row(row);
  }
  return m;
}

}  // namespace volmera::oracle
