#pragma once

#include <string>
#include <string_view>

namespace vantrel::util {

// A URL as it may be logged: without user information, query or fragment,
// escaped as by quoted() but without the enclosing quotes. User information
// is recognised only after a "scheme://"; text without one keeps any "@".
std::string loggable_url(std::string_view url);

}  // namespace vantrel::util
