#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/io/block_input.h"

namespace core::io {

// Decodes LZF data (the body of a binary_compressed PCD file) a chunk at a
// time, reading the compressed bytes from a BlockInput. LZF refers back at
// most 8 KiB, so only that much of the output is kept between chunks and
// nothing is allocated from the announced sizes. Every reference and length
// is checked against the bytes there are; a broken stream ends in an Error
// of kind Input.
class LzfStream {
 public:
  LzfStream(BlockInput& in, std::uint64_t compressedSize, std::uint64_t decodedSize);

  // The next chunk of output, and where it starts in the whole output;
  // false once all `decodedSize` bytes have come.
  bool next(const std::uint8_t*& data, std::size_t& size, std::uint64_t& offset);

  // The largest output LZF can encode in `compressed` bytes (a 3-byte
  // reference copies at most 264 bytes).
  static std::uint64_t largestDecodedSize(std::uint64_t compressed) { return compressed * 88; }

 private:
  [[noreturn]] void fail(const std::string& why) const;

  static constexpr std::size_t kHistory = 8192;  // the farthest a reference reaches
  static constexpr std::size_t kChunk = 1 << 20;
  static constexpr std::size_t kLongestToken = 33;  // a control byte and 32 literals
  static constexpr std::size_t kSlack = 512;        // room for the last token past a chunk

  BlockInput& in_;
  std::uint64_t compressedLeft_;
  std::uint64_t decodedSize_;
  std::uint64_t produced_ = 0;
  std::vector<std::uint8_t> out_;
  std::size_t outPos_ = 0;
};

}  // namespace core::io
