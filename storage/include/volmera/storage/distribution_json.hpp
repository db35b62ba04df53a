// The distribution JSON stored with every parameter (SQLite column
// `trial_params.distribution_json`), its writer and its reader.
//
// The form is shared with databases written by other tools of the same
// schema and cannot change without breaking stored files:
//
//   {"attributes":{"high":1.0,"log":false,"low":0.0,"step":null},"name":"FloatDistribution"}
//   {"attributes":{"high":9,"log":false,"low":0,"step":3},"name":"IntDistribution"}
//   {"attributes":{"choices":["a",1,2.5,true,null]},"name":"CategoricalDistribution"}
//
// Keys are written sorted and compact; floats in their shortest text that
// reads back to the same value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "volmera/core/attr.hpp"
#include "volmera/core/distribution.hpp"
#include "volmera/core/error.hpp"

namespace volmera {

/// The shortest text of a finite double that reads back to the same value:
/// "1.0", "0.1", "1e16", "1.5e-7", "-0.0". Non-finite values have no JSON
/// form; callers write null for them.
std::string json_float(double value);

/// Appends `text` as a JSON string literal (quotes and escapes included).
void append_json_string(std::string& out, std::string_view text);

/// The distribution JSON of `distribution`. A categorical distribution lists
/// `labels` as its choices when they are given (one per choice), else the
/// indexes 0 .. cardinality - 1. A float distribution with a non-finite bound
/// is refused (StorageError): it could never be read back.
Result<std::string> distribution_to_json(const Distribution& distribution,
                                         const std::optional<std::vector<CategoryLabel>>& labels);

namespace sqlite3 {

/// A decoded distribution with the labels its "choices" carried, if any.
using DecodedDistribution = std::pair<Distribution, std::optional<std::vector<CategoryLabel>>>;

/// Reads the distribution JSON. Errors are StorageError with messages that
/// start with "JSON serialization failed: ". Stepped distributions come back
/// with `high` moved onto the grid (Distribution::normalize_step).
Result<DecodedDistribution> json_to_distribution(std::string_view text);

}  // namespace sqlite3
}  // namespace volmera
