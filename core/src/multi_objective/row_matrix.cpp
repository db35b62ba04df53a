/*
 * Keeps equal-length rows of doubles in one contiguous row-major buffer with a fixed column count.
 * The constructor checks that the buffer size matches the stated shape. from_rows checks that
 * every row matches row 0's length before copying the rows in order. push_row appends one more row
 * of the same width and keeps the row count in step with the buffer.
 */
#include "volmera/core/multi_objective/row_matrix.hpp"

#include "volmera/core/error.hpp"

namespace volmera {

RowMatrix::RowMatrix(std::vector<double> values, std::size_t n_rows, std::size_t n_cols)
    : values_(std::move(values)), n_rows_(n_rows), n_cols_(n_cols) {
  // The buffer must hold exactly n_rows * n_cols values; for example, 6 values make 2 rows of 3 or
  // 3 rows of 2.
  if (values_.size() != n_rows * n_cols) {
    broken_invariant(str_cat("RowMatrix: ", values_.size(), " values do not make ", n_rows,
                             " rows of ", n_cols));
  }
}

namespace {

template <class Row>
RowMatrix pack_rows(std::span<const Row> rows, std::string_view who) {
  // No rows gives a matrix of width 0, since there is no row to take a width from.
  if (rows.empty()) return RowMatrix(0);
  // Row 0 sets the width, and any later row of another length stops the build with its index in
  // the message.
  const std::size_t d = rows[0].size();
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].size() != d) {
      broken_invariant(str_cat(who, ": row ", i, " has length ", rows[i].size(),
                               " but row 0 has length ", d));
    }
  }
  RowMatrix out(d);
  out.reserve_rows(rows.size());
  for (const auto& row : rows) out.push_row(row);
  return out;
}

}  // namespace

RowMatrix RowMatrix::from_rows(std::span<const std::span<const double>> rows, std::string_view who) {
  return pack_rows(rows, who);
}

RowMatrix RowMatrix::from_rows(std::span<const std::vector<double>> rows, std::string_view who) {
  return pack_rows(rows, who);
}

void RowMatrix::push_row(std::span<const double> row) {
  if (row.size() != n_cols_) {
    broken_invariant(str_cat("RowMatrix: row of length ", row.size(), " in a matrix of ", n_cols_,
                             " columns"));
  }
  // The row goes after the existing values, so row i always starts at i * n_cols_.
  values_.insert(values_.end(), row.begin(), row.end());
  ++n_rows_;
}

}  // namespace volmera
