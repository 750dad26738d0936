#include "kelvora/core/scan_warnings.hpp"

#include <mutex>
#include <utility>

namespace kelvora {

namespace {

std::mutex& warnings_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<ScanWarning>& pending_warnings() {
  static std::vector<ScanWarning> warnings;
  return warnings;
}

}  // namespace

void add_scan_warning(ScanWarning warning) {
  const std::lock_guard lock(warnings_mutex());
  pending_warnings().push_back(std::move(warning));
}

std::vector<ScanWarning> take_scan_warnings() {
  const std::lock_guard lock(warnings_mutex());
  return std::exchange(pending_warnings(), {});
}

}  // namespace kelvora
