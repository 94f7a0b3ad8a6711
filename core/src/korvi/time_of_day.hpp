#pragma once
// The time of day the at-time endpoints send, in one wire form.
//
// Callers write it as a count of milliseconds since midnight ("34200000") or
// as clock text ("9:30", "09:30:00.5"); the service reads HH:MM:SS.mmm. Only
// forms recognised here are rewritten: anything else, out-of-range clock
// text included, goes to the service exactly as written, so the service and
// not the client judges it.

#include <string>
#include <string_view>

namespace vantrel::korvi::endpoints {

// HH:MM:SS.mmm for a millisecond count of the day (digits only, at most
// 86399999) or for H:M, H:M:S or H:M:S.f with one to three fraction digits
// (each part an unsigned decimal, a leading '+' allowed); otherwise a copy
// of the input. Pure; never fails.
std::string normalize_time_of_day(std::string_view text);

}  // namespace vantrel::korvi::endpoints
