// A stand-in for libFuzzer's main that feeds every seed of a corpus to a fuzz
// target once. The sanitizer build links each target with it, so the seeds
// run under ASan and UBSan in the test suite without a clang build; a real
// fuzzing run still uses the libFuzzer build (`make fuzz`).
//
// Each argument is a seed file or a directory of seed files (read in name
// order, not recursively). A directory that holds no seed fails the run, so a
// target cannot lose its corpus unnoticed. A sanitizer report or a target's
// own trap ends the process with a failing status.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

bool replay(const fs::path& seed) {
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
  (void)LLVMFuzzerTestOneInput(exact, bytes.size());
  delete[] exact;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SEED_OR_DIR...\n", argv[0]);
    return 2;
  }
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg(argv[i]);
    std::error_code ec;
    if (!fs::is_directory(arg, ec)) {
      if (!replay(arg)) return 1;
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
      if (!replay(seed)) return 1;
      ++replayed;
    }
  }
  std::printf("replay: %zu seeds, no finding\n", replayed);
  return 0;
}
