// The sam7sim command line on any words: the input is split at NUL bytes
// into arguments. Parsing either fills the options or gives a one-line
// error; durations parse to a value in range or an error.
#include "options.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sam7sim;
  using namespace sam7sim::cli;
  std::vector<std::string> words{"sam7sim"};
  std::string word;
  for (size_t i = 0; i < size && words.size() < 64; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  words.push_back(word);
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  Options opts;
  std::string error;
  const bool ok = parse_options(static_cast<int>(words.size()), argv.data(), opts, error);
  if (ok == !error.empty()) __builtin_trap();
  if (ok && opts.time_ps && (*opts.time_ps == 0 || *opts.time_ps > kMaxTimePs)) __builtin_trap();
  for (const std::string& w : words) {
    uint64_t ps = 0;
    std::string e;
    if (parse_duration(w, ps, e) && (ps == 0 || ps > kMaxTimePs)) __builtin_trap();
  }
  return 0;
}
