#pragma once
// HTTP dates, as servers write them in "Date", "Expires" and "Retry-After":
// the fixed form "Sun, 06 Nov 1994 08:49:37 GMT", and the two obsolete
// forms that recipients must still read, "Sunday, 06-Nov-94 08:49:37 GMT"
// and asctime's "Sun Nov  6 08:49:37 1994". All are UTC.
#include <string>
#include <string_view>

#include "base/format.h"

namespace kv::base {

// Reads any of the three forms (surrounding blanks allowed). A two-digit
// year 69 to 99 is 1969 to 1999, 00 to 68 is 2000 to 2068. False for any
// other text and for an impossible date or time of day.
bool ParseHTTPDate(std::string_view text, SysTime* out);

// The fixed form; the fraction of the second is dropped.
std::string FormatHTTPDate(SysTime t);

}  // namespace kv::base
