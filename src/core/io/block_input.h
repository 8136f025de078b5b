#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/job.h"

namespace core::io {

// Ends a read with an Error of kind Input that names the file and the reason.
[[noreturn]] void failRead(const std::string& name, const std::string& why);
// The same for a text format, with the line the reason was found on.
[[noreturn]] void failReadLine(const std::string& name, std::uint64_t line, const std::string& why);

// The bytes of a file or of a buffer in memory, read front to back.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Copies up to n bytes; fewer only at the end. Throws the reason on a read error.
  virtual std::size_t read(char* into, std::size_t n) = 0;
  // Moves n bytes on without reading them; the caller keeps within size().
  virtual void skip(std::uint64_t n) = 0;
  std::uint64_t size() const { return size_; }
  const std::string& name() const { return name_; }

 protected:
  ByteSource(std::string name, std::uint64_t size) : name_(std::move(name)), size_(size) {}

 private:
  std::string name_;
  std::uint64_t size_;
};

// A regular file; anything else (missing, a folder, unreadable) ends in an
// Error of kind Input.
class FileSource : public ByteSource {
 public:
  explicit FileSource(const std::string& path);
  std::size_t read(char* into, std::size_t n) override;
  void skip(std::uint64_t n) override;

 private:
  FileSource(const std::string& path, std::uint64_t size);
  static std::uint64_t sizeOf(const std::string& path);
  std::unique_ptr<FILE, int (*)(FILE*)> file_;
};

class MemorySource : public ByteSource {
 public:
  MemorySource(const char* data, std::size_t size, std::string name)
      : ByteSource(std::move(name), size), data_(data) {}
  std::size_t read(char* into, std::size_t n) override;
  void skip(std::uint64_t n) override { at_ += static_cast<std::size_t>(n); }

 private:
  const char* data_;
  std::size_t at_ = 0;
};

// A window on the source that is refilled in 256 KiB blocks, so that a read
// takes fresh memory only for what it keeps. Every refill and every skip
// past the window reports the share of bytes passed as "Reading" and throws
// Error of kind Cancelled once a cancel has been asked for.
class BlockInput {
 public:
  static constexpr std::size_t kBlock = 256 * 1024;

  BlockInput(ByteSource& source, const Progress& progress);

  // Makes at least n bytes available (fewer only at the end of the source).
  std::size_t fill(std::size_t n) {
    if (end_ - begin_ >= n || eof_) return end_ - begin_;
    return refill(n);
  }
  std::size_t available() const { return end_ - begin_; }
  const char* data() const { return buffer_.data() + begin_; }
  void consume(std::size_t n) { begin_ += n; }
  bool atEnd() { return fill(1) == 0; }
  // Moves n bytes on; what lies beyond the window is not read but skipped
  // in the source. False when that would pass the end of the source.
  bool skip(std::uint64_t n);
  // How much a refill reads when it needs less: the rest of the buffer by
  // default, a few bytes for records read a few fields at a time.
  void setReadAhead(std::size_t bytes) { readAhead_ = bytes; }
  // The offset of data() in the source.
  std::uint64_t consumed() const { return read_ - (end_ - begin_); }
  ByteSource& source() { return source_; }

 private:
  std::size_t refill(std::size_t n);
  void reportRead();

  ByteSource& source_;
  Progress progress_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t read_ = 0;  // bytes read or skipped: where the buffer's end is in the source
  std::size_t readAhead_ = std::numeric_limits<std::size_t>::max();
  bool eof_ = false;
};

// Splits the input into lines (LF or CR LF) without copying them. A line
// longer than `longest` bytes ends the read with an Error of kind Input.
class LineInput {
 public:
  explicit LineInput(BlockInput& in, std::size_t longest = 1 << 20) : in_(in), longest_(longest) {}

  // The next line without its line end, valid until the next call; false at
  // the end of the input.
  bool next(std::string_view& line) {
    in_.consume(pending_);
    const char* p = in_.data();
    const std::size_t have = in_.available();
    const char* nl = have > 0 ? static_cast<const char*>(std::memchr(p, '\n', have)) : nullptr;
    if (!nl && !refill(p, nl)) return false;
    const char* end = nl ? nl : p + in_.available();
    pending_ = static_cast<std::size_t>(end - p) + (nl ? 1 : 0);
    if (end > p && end[-1] == '\r') --end;
    line = std::string_view(p, static_cast<std::size_t>(end - p));
    ++number_;
    return true;
  }
  // Gives the input back to its BlockInput right after the line last returned.
  void release() {
    in_.consume(pending_);
    pending_ = 0;
  }
  std::uint64_t number() const { return number_; }  // of the line last returned, from 1
  // Bytes of the source before the line last returned.
  std::uint64_t offset() const { return in_.consumed(); }

 private:
  // Reads on until a line end or the end of the input; false when nothing is left.
  bool refill(const char*& p, const char*& nl);

  BlockInput& in_;
  std::size_t longest_;
  std::size_t pending_ = 0;
  std::uint64_t number_ = 0;
};

// Reads through the rest of the input; true when nothing but padding is
// left: zero bytes (as writers leave when they size a file to a page), and
// for a text format also white space. Stops at the first other byte.
bool onlyPaddingLeft(BlockInput& in, bool text);

// Reserves room for about as many records as the file holds, judged by the
// share of the first block they take, so that most reads never move their
// points; `bound` is a sure upper limit.
std::size_t estimateRecords(std::size_t recordsInSample, std::size_t sampleBytes,
                            std::uint64_t totalBytes, std::uint64_t bound);

}  // namespace core::io
