#include "util/url.hpp"

#include "util/quote.hpp"

namespace vantrel::util {

std::string loggable_url(std::string_view url) {
  std::string_view rest = url.substr(0, url.find_first_of("?#"));
  std::string out;
  const std::size_t scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos) {
    out.append(rest.substr(0, scheme_end + 3));
    rest.remove_prefix(scheme_end + 3);
    const std::size_t authority_end = rest.find('/');
    const std::string_view authority = rest.substr(0, authority_end);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) rest.remove_prefix(at + 1);
  }
  out.append(rest);
  return escaped(out);
}

}  // namespace vantrel::util
