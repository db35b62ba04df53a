// Conversions between the engine's naive UTC timestamps
// ("2024-03-05 07:08:09.012345") and Python datetime objects, which users see
// in their local time. The datetime module is imported at each use.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace volmera::python {

namespace nb = nanobind;

/// datetime.timezone.utc.
nb::object utc_timezone();
/// datetime.replace(tzinfo=zone); `zone` may be None.
nb::object naive_replace_tzinfo(nb::handle datetime, nb::handle zone);
/// The naive UTC text of a datetime: a naive one is taken as local time, an
/// aware one is converted from its own offset.
std::string py_datetime_to_naive_utc(nb::handle datetime);
/// The naive local datetime of a timestamp. A text with an offset of its own
/// is converted to UTC first; an unparsable text raises ValueError
/// "Failed to parse datetime \"<text>\": <exception>".
nb::object naive_utc_to_py_local(std::string_view text);

}  // namespace volmera::python
