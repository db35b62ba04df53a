// Row lists of objective values for the multi-objective tools: a read-only
// row-major view, an owning matrix, and the IEEE-754 totalOrder key.
//
//   RowMatrix m(2);                 // rows of two objectives
//   m.push_row({{1.0, 3.0}});
//   m.push_row({{2.0, 2.0}});
//   RowMatrixView v = m.view();     // v.row(1)[0] == 2.0
//
// Every operation of the multi-objective tools reads rows through a
// RowMatrixView: one contiguous block, row after row, so the hot loops walk
// memory linearly. Callers whose rows may differ in length (values read from
// trials) build a RowMatrix with `RowMatrix::from_rows`, which refuses ragged
// input.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace volmera {

/// A read-only view of `n_rows` rows of `n_cols` values each, stored row after
/// row. The viewed block must outlive the view. Zero columns are allowed (every
/// row is then empty).
class RowMatrixView {
 public:
  RowMatrixView() = default;
  RowMatrixView(const double* data, std::size_t n_rows, std::size_t n_cols)
      : data_(data), n_rows_(n_rows), n_cols_(n_cols) {}

  std::size_t n_rows() const { return n_rows_; }
  std::size_t n_cols() const { return n_cols_; }
  bool empty() const { return n_rows_ == 0; }
  const double* data() const { return data_; }

  std::span<const double> row(std::size_t i) const { return {data_ + i * n_cols_, n_cols_}; }
  const double* row_ptr(std::size_t i) const { return data_ + i * n_cols_; }
  double at(std::size_t i, std::size_t k) const { return data_[i * n_cols_ + k]; }

 private:
  const double* data_ = nullptr;
  std::size_t n_rows_ = 0;
  std::size_t n_cols_ = 0;
};

/// An owning row-major matrix. The column count is fixed at construction.
class RowMatrix {
 public:
  explicit RowMatrix(std::size_t n_cols) : n_cols_(n_cols) {}
  RowMatrix(std::vector<double> values, std::size_t n_rows, std::size_t n_cols);

  /// Copies rows that must all have the length of row 0. A row of another
  /// length is a broken invariant reported as
  /// "{who}: row {i} has length {len} but row 0 has length {len0}".
  /// An empty list gives a matrix of zero rows and zero columns.
  static RowMatrix from_rows(std::span<const std::span<const double>> rows, std::string_view who);
  static RowMatrix from_rows(std::span<const std::vector<double>> rows, std::string_view who);

  std::size_t n_rows() const { return n_rows_; }
  std::size_t n_cols() const { return n_cols_; }
  RowMatrixView view() const { return {values_.data(), n_rows_, n_cols_}; }
  operator RowMatrixView() const { return view(); }  // NOLINT(google-explicit-constructor)
  std::span<const double> row(std::size_t i) const { return view().row(i); }
  const std::vector<double>& values() const { return values_; }

  /// Appends a row; its length must be n_cols() (a broken invariant otherwise).
  void push_row(std::span<const double> row);
  void reserve_rows(std::size_t n) { values_.reserve(n * n_cols_); }
  void clear() {
    values_.clear();
    n_rows_ = 0;
  }

 private:
  std::vector<double> values_;
  std::size_t n_rows_ = 0;
  std::size_t n_cols_;
};

/// A signed integer whose order is the IEEE-754 totalOrder of the double:
/// -NaN < -inf < negatives < -0.0 < +0.0 < positives < +inf < +NaN.
inline std::int64_t total_order_key(double x) {
  auto bits = std::bit_cast<std::int64_t>(x);
  // Negative doubles order in reverse of their magnitude bits: flip all but
  // the sign bit so that a plain signed comparison gives totalOrder.
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

/// Whether a precedes b under the IEEE-754 totalOrder predicate (strictly).
inline bool total_order_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

}  // namespace volmera
