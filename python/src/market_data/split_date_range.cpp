// The module function split_date_range: the request planner's date splitter,
// so tools can see the bands a long history request is cut into.

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "korvi/shard/bands.hpp"
#include "market_data/decode_response_bytes.hpp"
#include "module.hpp"

namespace vantrel_py {
namespace {

constexpr const char* kSplitDateRangeDoc =
    "Cut the inclusive range of YYYYMMDD dates start..end into consecutive\n"
    "bands of at most 365 days, the longest span the service accepts in one\n"
    "history request. A span of at most 365 days comes back as the one pair\n"
    "of the two texts as given.\n\n"
    ">>> split_date_range(\"20200101\", \"20231231\")\n"
    "[('20200101', '20201230'), ('20201231', '20211230'), ('20211231', '20221230'),\n"
    " ('20221231', '20231230'), ('20231231', '20231231')]\n\n"
    "Raises ValueError for a text that is not a YYYYMMDD date of 1900-2100 or\n"
    "an end before the start, and TypeError for an argument that is not a str.";

std::string text_argument(const nb::handle& value, const char* name) {
  if (!nb::isinstance<nb::str>(value)) {
    const std::string type = nb::cast<std::string>(nb::type_name(value.type()));
    throw nb::type_error(("split_date_range(): argument '" + std::string(name) + "' must be str, not " + type).c_str());
  }
  return nb::cast<std::string>(value);
}

nb::list split_date_range(nb::handle start, nb::handle end) {
  const std::string first = text_argument(start, "start");
  const std::string last = text_argument(end, "end");
  auto bands = vantrel::korvi::shard::split_date_range(first, last);
  if (!bands) throw nb::value_error(bands.error().to_string().c_str());
  nb::list out;
  for (auto& [from, to] : *bands) out.append(nb::make_tuple(from, to));
  return out;
}

}  // namespace

void add_decode_and_split_functions(nb::module_ m) {
  recorded::add_decode_response_bytes(m);
  add(m, "split_date_range",
      nb::cpp_function(&split_date_range, nb::scope(m), nb::name("split_date_range"), nb::arg("start"),
                       nb::arg("end"), nb::sig("def split_date_range(start: str, end: str) -> list[tuple[str, str]]"), kSplitDateRangeDoc));
}

}  // namespace vantrel_py
