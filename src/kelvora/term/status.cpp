/*
 * Draws a spinner line from a background thread while log lines and detail updates arrive from
 * elsewhere. One mutex guards the detail, the frame and the drawing, and the methods ending in
 * _locked expect it to be held already. DiscoveryProgress turns incoming counts into one detail
 * text and hands it to set_detail.
 */
#include "kelvora/term/status.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

namespace kelvora::term {

namespace {

constexpr std::array<std::string_view, 10> FRAMES = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::array<std::string_view, 4> ASCII_FRAMES = {"|", "/", "-", "\\"};
constexpr std::chrono::milliseconds FRAME_INTERVAL{80};

}  // namespace

StatusLine::StatusLine(Console& console, std::string text) : console_(console), text_(std::move(text)) {
  // Without animation active_ stays false, so no thread or line writer exists and stop and
  // set_detail return at once.
  if (!console_.animated()) return;
  active_ = true;
  // Clearing, writing and redrawing happen under one lock, so the spinner thread cannot draw
  // between them.
  previous_writer_ = log::set_line_writer([this](std::string_view line) {
    std::lock_guard guard(mutex_);
    clear_locked();
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    draw_locked();
  });
  {
    std::lock_guard guard(mutex_);
    draw_locked();
  }
  thread_ = std::thread([this] { animate(); });
}

StatusLine::~StatusLine() { stop(); }

void StatusLine::stop() {
  if (!active_) return;
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  // The lock is released before the join: animate must take it again to leave its wait, so holding
  // it here would deadlock.
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  log::set_line_writer(previous_writer_);
  std::lock_guard guard(mutex_);
  clear_locked();
  active_ = false;
}

void StatusLine::set_detail(std::string detail) {
  if (!active_) return;
  std::lock_guard guard(mutex_);
  detail_ = std::move(detail);
  draw_locked();
}

StatusLine::DiscoveryProgress::DiscoveryProgress(StatusLine& line) : line_(line) {
  // Off a terminal the line shows nothing, so nobody needs to listen.
  if (!line_.active_) return;
  previous_ = progress::set_listener([this](const progress::Count& count) {
    auto it = std::find_if(counts_.begin(), counts_.end(),
                           [&](const progress::Count& known) { return known.cloud == count.cloud; });
    // A known cloud is updated in place, so the clouds do not change position as counts arrive.
    if (it == counts_.end()) counts_.push_back(count);
    else *it = count;
    std::string detail;
    for (const auto& each : counts_) detail += (detail.empty() ? "" : "  ") + progress::text(each);
    line_.set_detail(std::move(detail));
  });
}

StatusLine::DiscoveryProgress::~DiscoveryProgress() {
  if (line_.active_) progress::set_listener(std::move(previous_));
}

void StatusLine::animate() {
  std::unique_lock lock(mutex_);
  // The wait gives up the mutex while it sleeps. A timeout returns false and turns the spinner;
  // stopping_ ends the loop without waiting out the interval.
  while (!wake_.wait_for(lock, FRAME_INTERVAL, [this] { return stopping_; })) {
    frame_ = (frame_ + 1) % (console_.charset() == Charset::Ascii ? ASCII_FRAMES.size() : FRAMES.size());
    draw_locked();
  }
}

void StatusLine::draw_locked() {
  const std::string_view frame = console_.charset() == Charset::Ascii ? ASCII_FRAMES[frame_] : FRAMES[frame_];
  const std::string detail = detail_.empty() ? "" : " " + detail_;
  // The new text overwrites the old from the first column, and the closing escape erases what a
  // longer earlier text left behind.
  console_.write("\r" + console_.styled(frame, GREEN) + " " + console_.styled(text_, BOLD) + detail + "\x1b[K");
  console_.flush();
}

void StatusLine::clear_locked() {
  console_.write("\r\x1b[2K");
  console_.flush();
}

}  // namespace kelvora::term
