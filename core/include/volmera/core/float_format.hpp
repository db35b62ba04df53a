// Number texts shared by messages, labels and stored values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace volmera {

/// Shortest round-trip text; integral values get ".0"; magnitudes below 1e-4
/// (non-zero) or at least 1e16 use an exponent ("1e-5", "1.5e16"); "NaN",
/// "inf", "-inf". Used in debug texts of distributions and labels.
std::string float_debug(double value);

/// Shortest round-trip text, never with an exponent, no fraction when
/// integral ("1", "0.5", "0.00001"); "NaN", "inf", "-inf". Used in messages
/// and stored constraint values.
std::string float_plain(double value);

/// Reads a decimal float: optional sign, digits with an optional point,
/// optional exponent, or "inf", "infinity", "NaN" in any case. The whole text
/// must be consumed. Locale independent.
std::optional<double> parse_float(std::string_view text);

/// Reads a signed 64-bit decimal integer with an optional "+" or "-".
std::optional<std::int64_t> parse_i64(std::string_view text);

/// Converts a double to int64, saturating at the type's bounds; NaN gives 0.
std::int64_t saturating_f64_to_i64(double value);
/// Converts a double to uint64, saturating at the type's bounds; NaN and
/// negative values give 0.
std::uint64_t saturating_f64_to_u64(double value);

}  // namespace volmera
