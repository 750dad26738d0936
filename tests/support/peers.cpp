/*
 * Decides whether a program that a test depends on is present, and gives the skip message if it is
 * not. missing_peer() looks in a cache first and calls check() only for a peer not seen before.
 * check() searches PATH, looks for an installed file, or, for moto, runs a Python import.
 */
#include "support/peers.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>

#include "support/subprocess.hpp"

namespace kelvora::testing {

namespace {

const std::filesystem::path TEST_PEERS = std::filesystem::path(KELVORA_SOURCE_DIR) / ".test-peers/node_modules";

// Empty PATH entries are skipped, and an unset PATH finds nothing.
bool on_search_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':'))
    if (!folder.empty() && ::access((std::filesystem::path(folder) / program).c_str(), X_OK) == 0) return true;
  return false;
}

// An empty result means present. Where a peer needs an interpreter, that is tested first, so the
// message names what is really absent: without node, S3rver reports node and not s3rver.
std::string check(Peer peer) {
  const std::string hint = " (scripts/install-deps --test)";
  switch (peer) {
    case Peer::Python3:
      return on_search_path("python3") ? "" : "peer missing: python3" + hint;
    case Peer::Moto:
      if (!on_search_path("python3")) return "peer missing: python3 (for moto)" + hint;
      // Only an import by the same python3 shows that both modules are usable; a non-zero status
      // counts as missing.
      return run_program({"python3", "-c", "import moto.server, boto3"}).status == 0
                 ? ""
                 : "peer missing: moto with its server and boto3 in python3 (pip install 'moto[server]' boto3)";
    case Peer::S3rver:
      if (!on_search_path("node")) return "peer missing: node (for s3rver)" + hint;
      return std::filesystem::exists(TEST_PEERS / "s3rver/bin/s3rver.js") ? "" : "peer missing: s3rver" + hint;
    case Peer::Azurite:
      if (!on_search_path("node")) return "peer missing: node (for azurite)" + hint;
      return std::filesystem::exists(TEST_PEERS / "azurite/dist/src/blob/main.js") ? ""
                                                                                  : "peer missing: azurite" + hint;
    case Peer::Az:
      return on_search_path("az") ? "" : "peer missing: the Azure CLI, az (Debian azure-cli)" + hint;
    case Peer::Gcloud:
      return on_search_path("gcloud") ? ""
                                      : "peer missing: the Google Cloud CLI, gcloud (google-cloud-cli from "
                                        "Google's apt repository)";
    case Peer::Chromium:
      return std::filesystem::exists("/usr/bin/chromium") ? "" : "peer missing: chromium" + hint;
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return "peer missing: unknown peer";
}

}  // namespace

std::string missing_peer(Peer peer) {
  static std::mutex mutex;
  static std::map<Peer, std::string> answers;
  // Held during check() too, so threads asking at the same time wait for one answer and do not
  // repeat a slow probe.
  std::lock_guard lock(mutex);
  const auto known = answers.find(peer);
  if (known != answers.end()) return known->second;
  return answers[peer] = check(peer);
}

}  // namespace kelvora::testing
