#pragma once
// A download read as a pull byte source: the transfer runs on its own thread and hands its
// chunks through a bounded buffer to whoever reads, so a body far larger than memory (a
// price-list file) can be parsed while it arrives without either side holding it.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kelvora/core/json_io.hpp"
#include "kelvora/platform/http.hpp"

namespace kelvora::platform {

/// Bytes the transfer may run ahead of the reader before it waits.
inline constexpr std::size_t DEFAULT_STREAM_BUFFER = 1024 * 1024;

/// An answer with a status of 300 or above to a streamed download.
class HttpStatusError : public Error {
 public:
  HttpStatusError(const std::string& message, int status) : Error(message, "HTTPError"), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

/// Streams one request's success body. The transfer starts on construction; `read` blocks
/// until bytes are there and returns 0 once the whole body was read. A transport failure
/// (`HttpError`) or an error status (`HttpStatusError`, naming the redacted URL) is thrown
/// from `read` once the bytes before it were read. Destroying the source before the end
/// aborts the transfer. `client` must not be used by anyone else until then (one transfer
/// per client at a time).
class HttpStreamSource final : public json::ByteSource {
 public:
  HttpStreamSource(std::shared_ptr<HttpClient> client, HttpRequest request,
                   std::size_t buffer_bytes = DEFAULT_STREAM_BUFFER);
  ~HttpStreamSource() override;
  HttpStreamSource(const HttpStreamSource&) = delete;
  HttpStreamSource& operator=(const HttpStreamSource&) = delete;

  std::size_t read(char* buffer, std::size_t capacity) override;

  /// Body bytes handed to the reader so far.
  std::size_t bytes_read() const;
  /// Most bytes that ever waited in the buffer (never above its capacity).
  std::size_t peak_buffered() const;

 private:
  void run();
  void push(std::string_view chunk);

  std::shared_ptr<HttpClient> client_;
  HttpRequest request_;
  std::string ring_;  // fixed capacity; [head_, head_ + size_) modulo its size is waiting
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  std::size_t peak_ = 0;
  std::size_t delivered_ = 0;
  bool done_ = false;       // the transfer has ended (successfully or not)
  bool cancelled_ = false;  // the reader is gone: abort the transfer
  std::exception_ptr failure_;
  mutable std::mutex mutex_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::thread worker_;
};

}  // namespace kelvora::platform
