/*
 * Decodes LZF tokens into one buffer that is reused for each chunk. A call of next() moves the
 * last 8 KiB of output to the front, appends decoded tokens behind them until the buffer or the
 * announced output is full, and hands out a pointer to the new part. That pointer holds only until
 * the following call. Callers should go on until next() returns false, since only that last call
 * finds compressed bytes left over.
 */
#include "core/io/lzf_stream.h"

#include <algorithm>
#include <cstring>

namespace core::io {

// Small outputs get a small buffer: 1000 decoded bytes take 1000 + 512. A token that starts just
// below the limit writes at most 264 bytes, which the slack holds.
LzfStream::LzfStream(BlockInput& in, std::uint64_t compressedSize, std::uint64_t decodedSize)
    : in_(in),
      compressedLeft_(compressedSize),
      decodedSize_(decodedSize),
      out_(static_cast<std::size_t>(std::min<std::uint64_t>(kHistory + kChunk, decodedSize)) +
           kSlack) {}

void LzfStream::fail(const std::string& why) const {
  failRead(in_.source().name(), "the compressed data " + why);
}

bool LzfStream::next(const std::uint8_t*& data, std::size_t& size, std::uint64_t& offset) {
  if (produced_ == decodedSize_) {
    if (compressedLeft_ > 0) fail("holds more than the header announces");
    return false;
  }
  if (outPos_ > kHistory) {  // keep what later references may reach
    // The two ranges overlap when outPos_ is below 16384, hence memmove.
    std::memmove(out_.data(), out_.data() + outPos_ - kHistory, kHistory);
    outPos_ = kHistory;
  }
  const std::size_t start = outPos_;
  const std::size_t limit = out_.size() - kSlack;
  std::uint8_t* out = out_.data();
  std::size_t op = outPos_;
  std::uint64_t produced = produced_;

  while (op < limit && produced < decodedSize_) {
    if (compressedLeft_ == 0) fail("ends before all of its points");
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(compressedLeft_, 4 * kLongestToken));
    const std::size_t have = in_.fill(want);
    if (have < want) fail("is cut short");
    const std::size_t usable =
        static_cast<std::size_t>(std::min<std::uint64_t>(have, compressedLeft_));
    if (usable == 0) fail("is cut short");
    // Before the last bytes, decoding stops with fewer than 33 left and refills, so no token is
    // split.
    const bool lastBytes = usable == compressedLeft_;
    const std::uint8_t* const first = reinterpret_cast<const std::uint8_t*>(in_.data());
    const std::uint8_t* ip = first;
    const std::uint8_t* const ipEnd = first + usable;

    while (op < limit && produced < decodedSize_ && ip < ipEnd &&
           (lastBytes || static_cast<std::size_t>(ipEnd - ip) >= kLongestToken)) {
      const unsigned control = *ip++;
      if (control < 32) {  // a run of control + 1 literal bytes
        const std::size_t length = control + 1;
        if (static_cast<std::size_t>(ipEnd - ip) < length) fail("is cut short");
        if (length > decodedSize_ - produced) fail("decodes to more than the header announces");
        std::memcpy(out + op, ip, length);
        ip += length;
        op += length;
        produced += length;
      } else {  // a reference to earlier output
        // The bytes 0x20 0x00 give length 1 + 2 = 3 and back 0 + 1 = 1: the previous byte, three
        // times.
        std::size_t length = control >> 5;
        if (ip >= ipEnd) fail("is cut short");
        if (length == 7) length += *ip++;
        length += 2;
        if (ip >= ipEnd) fail("is cut short");
        const std::size_t back = ((control & 0x1f) << 8) + *ip++ + 1;
        if (back > produced) fail("refers to bytes before its start");
        if (length > decodedSize_ - produced) fail("decodes to more than the header announces");
        const std::uint8_t* ref = out + op - back;
        if (back >= length) {
          std::memcpy(out + op, ref, length);
        } else {
          // Source and target overlap here, so each byte must be written before a later step reads
          // it.
          for (std::size_t k = 0; k < length; ++k) out[op + k] = ref[k];
        }
        op += length;
        produced += length;
      }
    }
    const std::size_t used = static_cast<std::size_t>(ip - first);
    in_.consume(used);
    compressedLeft_ -= used;
  }
  outPos_ = op;
  produced_ = produced;
  data = out + start;
  size = op - start;
  offset = produced - size;
  return true;
}

}  // namespace core::io
