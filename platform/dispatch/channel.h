#pragma once
// Channel<T>: the asynchronous stream of the system. Producers send, one or
// more consumers receive; close() ends the stream after what was sent, and
// fail() ends it with an error that receive() rethrows once the buffer is
// drained. A bounded channel drops the oldest element when full, so a
// consumer that stops reading never blocks a producer. Thread-safe.

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>

#include "dispatch/thread_annotations.h"

namespace dispatch {

template <typename T>
class Channel {
 public:
  // capacity 0 means unbounded.
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}

  // Returns false when the channel is already closed (the value is dropped).
  bool send(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (capacity_ && buffer_.size() >= capacity_) buffer_.pop_front();
      buffer_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  void fail(std::exception_ptr error) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      error_ = error;
      closed_ = true;
    }
    ready_.notify_all();
  }

  // The next value; absent once the channel is closed and drained or `stop`
  // is requested. Rethrows the failure given to fail().
  std::optional<T> receive(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    ready_.wait(lock, stop, [&] { return !buffer_.empty() || closed_; });
    if (!buffer_.empty()) {
      T value = std::move(buffer_.front());
      buffer_.pop_front();
      return value;
    }
    if (error_) std::rethrow_exception(error_);
    return std::nullopt;
  }

  std::optional<T> tryReceive() {
    std::lock_guard lock(mu_);
    if (buffer_.empty()) return std::nullopt;
    T value = std::move(buffer_.front());
    buffer_.pop_front();
    return value;
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<T> buffer_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::exception_ptr error_ GUARDED_BY(mu_);
};

}  // namespace dispatch
