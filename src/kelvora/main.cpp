#include <string>
#include <vector>

#include "kelvora/cli/app.hpp"

int main(int argc, char** argv) {
  return kelvora::cli::run(std::vector<std::string>(argv + 1, argv + argc));
}
