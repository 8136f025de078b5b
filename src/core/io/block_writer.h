#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace core::io {

// Appends text to a buffer that is handed to a callback in large blocks.
class BlockWriter {
 public:
  using Flush = std::function<void(const char*, std::size_t)>;
  explicit BlockWriter(Flush flush) : flush_(std::move(flush)) { buffer_.resize(kBlock + kSlack); }

  void text(const char* s) { bytes(s, std::strlen(s)); }
  void bytes(const void* data, std::size_t n) {
    ensure(n);
    std::memcpy(buffer_.data() + used_, data, n);
    used_ += n;
  }
  void number(std::uint64_t value) {
    ensure(kNumberMax);
    auto r = std::to_chars(buffer_.data() + used_, buffer_.data() + used_ + kNumberMax, value);
    used_ = static_cast<std::size_t>(r.ptr - buffer_.data());
  }
  // Room for n bytes at the returned position; commit() says how far it was used.
  char* reserve(std::size_t n) {
    ensure(n);
    return buffer_.data() + used_;
  }
  void commit(char* end) { used_ = static_cast<std::size_t>(end - buffer_.data()); }
  void finish() {
    if (used_ > 0) flush_(buffer_.data(), used_);
    used_ = 0;
  }

 private:
  static constexpr std::size_t kBlock = 1 << 20;
  static constexpr std::size_t kSlack = 64;
  static constexpr std::size_t kNumberMax = 32;

  void ensure(std::size_t n) {
    if (used_ + n <= buffer_.size()) return;
    finish();
    if (n > buffer_.size()) buffer_.resize(n);
  }

  std::vector<char> buffer_;
  std::size_t used_ = 0;
  Flush flush_;
};

}  // namespace core::io
