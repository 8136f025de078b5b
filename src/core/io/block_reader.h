#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/job.h"

namespace core::io {

// Reads a file in blocks of bounded size, so that reading takes little
// memory whatever the file holds. Reports how far it is by bytes (stage
// "Reading") and stops on a cancel request at every block. Throws Error of
// kind Input, naming the file, when the system cannot read it.
class BlockReader {
 public:
  static constexpr std::size_t kBlock = 256 * 1024;

  // `fd` is open for reading at its start, `size` is its size.
  BlockReader(int fd, std::uint64_t size, std::string path, const Progress& progress);

  // Makes at least n bytes available (fewer only at the end of the file, as
  // its size was when opened).
  std::size_t fill(std::size_t n) {
    if (end_ - begin_ < n && !eof_) refill(n);
    return end_ - begin_;
  }
  std::size_t available() const { return end_ - begin_; }
  const char* data() const { return buffer_.data() + begin_; }
  void consume(std::size_t n) { begin_ += n; }

  // Moves n bytes on; what lies beyond the buffer is not read but sought
  // past. False when that would pass the end of the file.
  bool skip(std::uint64_t n);

  // How much a refill reads when it needs less: the rest of the buffer by
  // default, a few bytes for records read a few fields at a time.
  void setReadAhead(std::size_t bytes) { readAhead_ = bytes; }

  // Where data() is in the file.
  std::uint64_t offset() const { return bufferOffset_ + begin_; }

 private:
  void refill(std::size_t n);
  void reportAndCheck();
  [[noreturn]] void failWithErrno() const;

  int fd_;
  std::uint64_t size_;
  std::string path_;
  const Progress& progress_;
  std::vector<char> buffer_;
  std::uint64_t bufferOffset_ = 0;  // where buffer_[0] is in the file
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t readAhead_ = std::numeric_limits<std::size_t>::max();
  bool eof_ = false;
};

}  // namespace core::io
