#pragma once
// What the benches driven by a Python harness share: a command line of
// "--key value" pairs read against a table of options, a run driven on the
// calling thread, the process's peak memory, and a main that prints one JSON
// line per run.

#include <sys/resource.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// One option of a command line: its key and what stores its value (false
// when it refuses the value).
struct Option {
  std::string_view key;
  std::function<bool(const char*)> set;
};

// An option whose value is a decimal number, stored as `T`.
template <class T>
Option number(std::string_view key, T& out) {
  return {key, [&out](const char* value) {
            out = static_cast<T>(std::strtoull(value, nullptr, 10));
            return true;
          }};
}
template <class T>
Option number(std::string_view key, std::optional<T>& out) {
  return {key, [&out](const char* value) {
            out = static_cast<T>(std::strtoull(value, nullptr, 10));
            return true;
          }};
}
inline Option text(std::string_view key, std::string& out) {
  return {key, [&out](const char* value) {
            out = value;
            return true;
          }};
}

// Reads the command line against `options`; false on a key without a value,
// a key none of them has, or a value its option refuses.
inline bool parse_options(int argc, char** argv, std::initializer_list<Option> options) {
  return parse_pairs(argc, argv, [&options](std::string_view key, const char* value) {
    for (const auto& o : options) {
      if (o.key == key) return o.set(value);
    }
    return false;
  });
}

// Runs `op` to its end on a context owned by the calling thread: the way a
// blocking call is driven, while the connection runs on the runtime's
// workers. An exception out of `op` gives a `Result` whose error reads
// "exception".
template <class Result>
Result run_on_this_thread(asio::awaitable<Result> op) {
  asio::io_context ctx;
  Result result;
  asio::co_spawn(ctx, std::move(op), [&](std::exception_ptr e, Result r) {
    if (e) {
      result.error = "exception";
      return;
    }
    result = std::move(r);
  });
  ctx.run();
  return result;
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
