#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/io/block_input.h"

namespace core::io::pcd {

struct Field {
  std::string name;
  unsigned size = 4;  // bytes of one value: 1, 2, 4 or 8
  char type = 'F';    // I signed, U unsigned, F floating point
  std::uint64_t count = 1;
  std::uint64_t bytes() const { return size * count; }
};

enum class Data { Ascii, Binary, BinaryCompressed };

struct Header {
  std::vector<Field> fields;
  std::uint64_t points = 0;
  Data data = Data::Ascii;
  int xyz[3] = {-1, -1, -1};  // field indices of x, y and z
  std::uint64_t recordBytes() const;
};

// Reads the header lines up to and including the DATA line and checks them;
// the input is left at the first byte of the body. A malformed header ends
// in an Error of kind Input.
Header readHeader(LineInput& lines, const std::string& name);

}  // namespace core::io::pcd
