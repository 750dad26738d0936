#include "kelvora/platform/http_source.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace kelvora::platform {

namespace {

constexpr int MIN_ERROR_STATUS = 300;

/// Thrown into the transfer to stop it when the reader went away.
struct TransferCancelled {};

}  // namespace

HttpStreamSource::HttpStreamSource(std::shared_ptr<HttpClient> client, HttpRequest request, std::size_t buffer_bytes)
    : client_(std::move(client)), request_(std::move(request)), ring_(std::max<std::size_t>(buffer_bytes, 1), '\0') {
  worker_ = std::thread([this] { run(); });
}

HttpStreamSource::~HttpStreamSource() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  writable_.notify_all();
  worker_.join();
}

void HttpStreamSource::run() {
  std::exception_ptr failure;
  try {
    const HttpResponse response = client_->stream(request_, [this](std::string_view chunk) { push(chunk); });
    if (response.status >= MIN_ERROR_STATUS) {
      // The error body is not quoted: a storage service's signature errors echo the
      // request's signature and string to sign.
      throw HttpStatusError(
          fmt::format("{} {} answered HTTP {}", request_.method, redact_url(request_.url), response.status),
          response.status);
    }
  } catch (const TransferCancelled&) {
    // The reader is gone and wants nothing more.
  } catch (...) {
    failure = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    failure_ = failure;
    done_ = true;
  }
  readable_.notify_all();
}

void HttpStreamSource::push(std::string_view chunk) {
  while (!chunk.empty()) {
    std::unique_lock lock(mutex_);
    writable_.wait(lock, [this] { return cancelled_ || size_ < ring_.size(); });
    if (cancelled_) throw TransferCancelled{};
    const std::size_t tail = (head_ + size_) % ring_.size();
    const std::size_t room = std::min(ring_.size() - size_, ring_.size() - tail);
    const std::size_t n = std::min(room, chunk.size());
    std::memcpy(ring_.data() + tail, chunk.data(), n);
    size_ += n;
    peak_ = std::max(peak_, size_);
    chunk.remove_prefix(n);
    lock.unlock();
    readable_.notify_one();
  }
}

std::size_t HttpStreamSource::read(char* buffer, std::size_t capacity) {
  if (capacity == 0) return 0;
  std::unique_lock lock(mutex_);
  readable_.wait(lock, [this] { return size_ > 0 || done_; });
  if (size_ == 0) {
    if (failure_) std::rethrow_exception(failure_);
    return 0;
  }
  const std::size_t contiguous = std::min(size_, ring_.size() - head_);
  const std::size_t n = std::min(contiguous, capacity);
  std::memcpy(buffer, ring_.data() + head_, n);
  head_ = (head_ + n) % ring_.size();
  size_ -= n;
  delivered_ += n;
  lock.unlock();
  writable_.notify_one();
  return n;
}

std::size_t HttpStreamSource::bytes_read() const {
  std::lock_guard lock(mutex_);
  return delivered_;
}

std::size_t HttpStreamSource::peak_buffered() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

}  // namespace kelvora::platform
