/*
 * Serves a file through one buffer that slides along it: bufferOffset_ places buffer_[0] in the
 * file, and begin_ and end_ bound the unread bytes. fill() calls refill() when too few are left,
 * while skip() uses up buffered bytes first and seeks over the rest. Both then report progress and
 * check for a cancel.
 */
#include "core/io/block_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/error.h"

namespace core::io {

BlockReader::BlockReader(int fd, std::uint64_t size, std::string path, const Progress& progress)
    : fd_(fd),
      size_(size),
      path_(std::move(path)),
      progress_(progress),
      buffer_(static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 1, kBlock))) {}

bool BlockReader::skip(std::uint64_t n) {
  const std::size_t inBuffer = static_cast<std::size_t>(std::min<std::uint64_t>(n, available()));
  consume(inBuffer);
  n -= inBuffer;
  if (n == 0) return true;
  // The min keeps the unsigned subtraction from wrapping when more than size_ bytes were read from
  // a file that grew. With size_ 100, 40 bytes buffered from offset 0 and begin_ 10, skip(70)
  // consumes 30, finds 40 within the 60 left and seeks to 80.
  if (eof_ || n > size_ - std::min(size_, bufferOffset_ + end_)) return false;
  bufferOffset_ += end_ + n;
  begin_ = end_ = 0;
  if (::lseek(fd_, static_cast<off_t>(bufferOffset_), SEEK_SET) < 0) failWithErrno();
  reportAndCheck();
  return true;
}

void BlockReader::refill(std::size_t n) {
  // Unread bytes move to the front to make room, so a pointer taken from data() earlier is stale
  // after a refill.
  std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
  bufferOffset_ += begin_;
  end_ -= begin_;
  begin_ = 0;
  if (n > buffer_.size()) {  // no larger than the rest of the file
    const std::uint64_t left = size_ - std::min(size_, bufferOffset_);
    buffer_.resize(
        std::max(buffer_.size(), static_cast<std::size_t>(std::min<std::uint64_t>(n, left))));
  }
  const std::size_t target = std::min(buffer_.size(), std::max(n, readAhead_));
  while (end_ < target && !eof_) {
    const ssize_t got = ::read(fd_, buffer_.data() + end_, target - end_);
    if (got < 0) {
      if (errno == EINTR) continue;
      failWithErrno();
    }
    if (got == 0) eof_ = true;
    end_ += static_cast<std::size_t>(got);
  }
  reportAndCheck();
}

void BlockReader::reportAndCheck() {
  if (size_ > 0)
    progress_.report(static_cast<double>(bufferOffset_ + end_) / static_cast<double>(size_),
                     "Reading");
  progress_.throwIfCancelled();
}

void BlockReader::failWithErrno() const {
  throw Error(Error::Kind::Input, "Cannot read \"" + path_ + "\": " + std::strerror(errno));
}

}  // namespace core::io
