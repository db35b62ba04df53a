// The distribution JSON reader shared by the SQLite column and the journal,
// which read the same form and differ only in their error texts.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "volmera/core/error.hpp"
#include "volmera/storage/distribution_json.hpp"

namespace volmera {

/// The error texts (all StorageError) and the location of one reader.
struct DistributionJsonMessages {
  const char* file;
  /// The text is not JSON, or nests deeper than stored texts may; given
  /// the reader's description (parse_stored_json).
  std::string (*parse)(std::string_view parser_text);
  /// The name is none of the three distribution names.
  std::string (*unknown)(std::string_view name);
  std::string name;
  std::string attributes;
  std::string float_low;
  std::string float_high;
  std::string float_log;
  std::string int_low;
  std::string int_high;
  std::string int_log;
  std::string categorical_size;
  /// A larger categorical "size" is refused with `categorical_size`.
  std::uint64_t max_categorical_size = std::numeric_limits<std::uint64_t>::max();
};

Result<sqlite3::DecodedDistribution> read_distribution_json(std::string_view text,
                                                            const DistributionJsonMessages& messages);

}  // namespace volmera
