#pragma once
// What the benches driven by a Python harness share: a command line of
// "--key value" pairs, the process's peak memory, and a main that prints one
// JSON line per run.

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::bench {

// Calls set(key, value) for every pair; false on a key without a value or
// when `set` refuses a key.
template <class Set>
bool parse_pairs(int argc, char** argv, Set&& set) {
  if (argc % 2 == 0) return false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!set(std::string_view(argv[i]), argv[i + 1])) return false;
  }
  return true;
}

inline std::uint64_t peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<std::uint64_t>(u.ru_maxrss);
}

// `options->runs` runs of `run`, each printing the JSON line it returns; the
// first error ends the program with status 1. Without options the program
// says how it is meant to be run: `make bench` runs every bench bare, so a
// bare run succeeds and a wrong command line does not.
template <class Options, class Run>
int run_main(const char* name, const char* usage, const std::optional<Options>& options, int argc, Run&& run) {
  if (!options) {
    std::fprintf(stderr, "%s: %s\n", name, usage);
    return argc == 1 ? 0 : 2;
  }
  for (int r = 0; r < options->runs; ++r) {
    const std::expected<std::string, std::string> line = run(*options);
    if (!line) {
      std::fprintf(stderr, "%s: %s\n", name, line.error().c_str());
      return 1;
    }
    std::printf("%s\n", line->c_str());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace vantrel::bench
