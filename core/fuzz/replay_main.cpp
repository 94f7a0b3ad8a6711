// A stand-in for libFuzzer's main that feeds every seed of a corpus to a fuzz
// target once. The sanitizer build links every target into it, each one's
// entry point renamed after it, so the seeds run under ASan and UBSan in the
// test suite without a clang build; a real fuzzing run still uses the
// libFuzzer build (`make fuzz`).
//
// The first argument names the target; each further one is a seed file or a
// directory of seed files (read in name order, not recursively). A directory
// that holds no seed fails the run, so a target cannot lose its corpus
// unnoticed. A sanitizer report or a target's own trap ends the process with
// a failing status.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

struct ReplayTarget {
  std::string_view name;
  int (*run)(const std::uint8_t* data, std::size_t size);
};

}  // namespace

// The targets' entry points and their table `kReplayTargets`, written by the
// build for the targets it compiles in.
#include "replay_targets.inc"

namespace {

namespace fs = std::filesystem;

bool replay(const ReplayTarget& target, const fs::path& seed) {
  std::ifstream in(seed, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", seed.c_str());
    return false;
  }
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // libFuzzer hands the target a buffer of exactly the input's size; a copy
  // of that size lets ASan see a read one past the end.
  auto* exact = new std::uint8_t[bytes.size()];
  std::copy(bytes.begin(), bytes.end(), exact);
  (void)target.run(exact, bytes.size());
  delete[] exact;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s TARGET SEED_OR_DIR...\n", argv[0]);
    return 2;
  }
  const std::string_view wanted = argv[1];
  const ReplayTarget* target = nullptr;
  for (const auto& t : kReplayTargets) {
    if (t.name == wanted) target = &t;
  }
  if (target == nullptr) {
    std::fprintf(stderr, "replay: no fuzz target named %s\n", argv[1]);
    return 2;
  }
  std::size_t replayed = 0;
  for (int i = 2; i < argc; ++i) {
    const fs::path arg(argv[i]);
    std::error_code ec;
    if (!fs::is_directory(arg, ec)) {
      if (!replay(*target, arg)) return 1;
      ++replayed;
      continue;
    }
    std::vector<fs::path> seeds;
    for (const auto& entry : fs::directory_iterator(arg, ec)) {
      if (entry.is_regular_file()) seeds.push_back(entry.path());
    }
    if (ec) {
      std::fprintf(stderr, "replay: cannot list %s: %s\n", arg.c_str(), ec.message().c_str());
      return 1;
    }
    if (seeds.empty()) {
      std::fprintf(stderr, "replay: %s holds no seed\n", arg.c_str());
      return 1;
    }
    std::sort(seeds.begin(), seeds.end());
    for (const auto& seed : seeds) {
      if (!replay(*target, seed)) return 1;
      ++replayed;
    }
  }
  std::printf("replay: %zu seeds, no finding\n", replayed);
  return 0;
}
