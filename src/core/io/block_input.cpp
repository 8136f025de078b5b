/*
 * Supplies the bytes of a file or a memory buffer to parsers through one reusable window.
 * BlockInput keeps the unread bytes between begin_ and end_ of its buffer, and read_ is the source
 * position matching end_. LineInput looks for line ends inside that window and asks for more when
 * there is none. A refill moves or reallocates the buffer, so pointers from data() have to be
 * fetched again after it.
 */
#include "core/io/block_input.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/error.h"

namespace core::io {

void failRead(const std::string& name, const std::string& why) {
  throw Error(Error::Kind::Input, "Cannot read \"" + name + "\": " + why);
}

void failReadLine(const std::string& name, std::uint64_t line, const std::string& why) {
  failRead(name, "line " + std::to_string(line) + ": " + why);
}

// ---- sources ----

std::uint64_t FileSource::sizeOf(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) failRead(path, std::strerror(errno));
  if (!S_ISREG(info.st_mode)) failRead(path, "it is not a regular file");
  return static_cast<std::uint64_t>(info.st_size);
}

// The size is taken before the file is opened, because the base class needs it at construction.
FileSource::FileSource(const std::string& path) : FileSource(path, sizeOf(path)) {}

FileSource::FileSource(const std::string& path, std::uint64_t size)
    : ByteSource(path, size), file_(std::fopen(path.c_str(), "rb"), &std::fclose) {
  if (!file_) failRead(path, std::strerror(errno));
  ::posix_fadvise(::fileno(file_.get()), 0, 0, POSIX_FADV_SEQUENTIAL);
}

std::size_t FileSource::read(char* into, std::size_t n) {
  std::size_t got = std::fread(into, 1, n, file_.get());
  // A short count alone may just be the end of the file; ferror tells a failure apart.
  if (got < n && std::ferror(file_.get())) failRead(name(), std::strerror(errno));
  return got;
}

// Seeking beyond the end of a file succeeds, so the bounds check has to come before, as in
// BlockInput::skip.
void FileSource::skip(std::uint64_t n) {
  if (::fseeko(file_.get(), static_cast<off_t>(n), SEEK_CUR) != 0)
    failRead(name(), std::strerror(errno));
}

std::size_t MemorySource::read(char* into, std::size_t n) {
  n = std::min<std::size_t>(n, static_cast<std::size_t>(size()) - at_);
  if (n > 0) std::memcpy(into, data_ + at_, n);
  at_ += n;
  return n;
}

// ---- blocks ----

// A small file takes a buffer of its own size.
BlockInput::BlockInput(ByteSource& source, const Progress& progress)
    : source_(source),
      progress_(progress),
      buffer_(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, source.size() + 1))) {}

std::size_t BlockInput::refill(std::size_t n) {
  std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  // Growth at least doubles: a need of 300000 bytes turns a 262144-byte buffer into 524288, so a
  // long line costs few moves.
  if (n > buffer_.size()) buffer_.resize(std::max(n, 2 * buffer_.size()));
  // The target counts from the buffer's start, unread bytes included, and is never below n. Each
  // read therefore asks for at least one byte, and a result of 0 can only mean the end.
  const std::size_t target = std::min(buffer_.size(), std::max(n, readAhead_));
  while (end_ < n && !eof_) {
    progress_.throwIfCancelled();
    const std::size_t got = source_.read(buffer_.data() + end_, target - end_);
    if (got == 0) eof_ = true;
    end_ += got;
    read_ += got;
    reportRead();
  }
  return end_ - begin_;
}

bool BlockInput::skip(std::uint64_t n) {
  const std::size_t inBuffer = static_cast<std::size_t>(std::min<std::uint64_t>(n, available()));
  consume(inBuffer);
  n -= inBuffer;
  if (n == 0) return true;
  // The inner min keeps the subtraction from wrapping if more was read than the size noted at
  // opening. With size 1000, read_ 600 and 100 bytes in the window, a skip of 450 leaves 350,
  // which fits the remaining 400. On false the window has already been consumed.
  if (eof_ || n > source_.size() - std::min(source_.size(), read_)) return false;
  progress_.throwIfCancelled();
  source_.skip(n);
  read_ += n;
  begin_ = end_ = 0;
  reportRead();
  return true;
}

void BlockInput::reportRead() {
  if (source_.size() > 0)
    progress_.report(static_cast<double>(read_) / static_cast<double>(source_.size()), "Reading");
}

// On entry the window holds no line end. Each round searches only the bytes just added, so none is
// scanned twice.
bool LineInput::refill(const char*& p, const char*& nl) {
  for (;;) {
    const std::size_t have = in_.available();
    if (have >= longest_)
      failReadLine(in_.source().name(), number_ + 1,
                   "the line is longer than " + std::to_string(longest_) + " bytes");
    if (in_.fill(have + 1) == have) {  // the end: the rest is the last line
      p = in_.data();
      nl = nullptr;
      return have > 0;
    }
    p = in_.data();
    nl = static_cast<const char*>(std::memchr(p + have, '\n', in_.available() - have));
    if (nl) return true;
  }
}

// For 1000 records in a sample of 50000 bytes and 1000000 bytes in total this gives 21016: 5
// percent spare plus 16. The bound is applied while still in double, before the conversion to an
// integer.
std::size_t estimateRecords(std::size_t recordsInSample, std::size_t sampleBytes,
                            std::uint64_t totalBytes, std::uint64_t bound) {
  if (sampleBytes == 0) return 0;
  const double estimate = 1.05 * static_cast<double>(recordsInSample) *
                              static_cast<double>(totalBytes) / static_cast<double>(sampleBytes) +
                          16;
  return static_cast<std::size_t>(std::min<double>(estimate, static_cast<double>(bound)));
}

bool onlyPaddingLeft(BlockInput& in, bool text) {
  while (std::size_t have = in.fill(BlockInput::kBlock)) {
    const char* p = in.data();
    const char* end = p + have;
    if (text)
      p = std::find_if(p, end, [](char c) {
        return c != '\0' && c != ' ' && c != '\t' && c != '\r' && c != '\n';
      });
    else
      p = std::find_if(p, end, [](char c) { return c != '\0'; });
    // The block with the foreign byte stays unconsumed.
    if (p != end) return false;
    in.consume(have);
  }
  return true;
}

}  // namespace core::io
