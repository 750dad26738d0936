#include "kelvora/core/progress.hpp"

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace kelvora::progress {

namespace {

std::mutex& lock() {
  static std::mutex m;
  return m;
}

Listener& current_listener() {
  static Listener listener;
  return listener;
}

std::string grouped(std::size_t number) {
  const std::string digits = std::to_string(number);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace

Listener set_listener(Listener listener) {
  std::lock_guard guard(lock());
  return std::exchange(current_listener(), std::move(listener));
}

std::string text(const Count& count) {
  return fmt::format("{}: {}/{} {}", count.cloud, grouped(count.read), grouped(count.found), count.unit);
}

Tally::Tally(std::string cloud, std::string unit) : count_{std::move(cloud), std::move(unit)} {}

void Tally::add_found(std::size_t vms) {
  std::lock_guard guard(lock());
  count_.found += vms;
  if (current_listener()) current_listener()(count_);
}

void Tally::add_read(std::size_t vms) {
  std::lock_guard guard(lock());
  count_.read += vms;
  if (current_listener()) current_listener()(count_);
}

}  // namespace kelvora::progress
