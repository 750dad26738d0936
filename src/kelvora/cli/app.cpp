#include "kelvora/cli/app.hpp"

#include <cstdio>

namespace kelvora::cli {

int run(const std::vector<std::string>& args) {
  if (args.empty()) return 0;
  std::printf("kelvora %s\n", VERSION);
  return 0;
}

}  // namespace kelvora::cli
