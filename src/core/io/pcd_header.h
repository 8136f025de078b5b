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

// The values a reader keeps, each in a slot of its own.
enum Slot { X, Y, Z, Rgb, Intensity, NormalX, NormalY, NormalZ, kSlots };

struct Header {
  std::vector<Field> fields;
  std::uint64_t points = 0;
  Data data = Data::Ascii;
  // The field index of each slot, -1 where the file has none. A colour
  // (rgb or rgba) is one 4-byte value, packed; normals need all three.
  int slot[kSlots] = {-1, -1, -1, -1, -1, -1, -1, -1};
  // VIEWPOINT tx ty tz qw qx qy qz; where the scanner stood.
  double viewpoint[7] = {0, 0, 0, 1, 0, 0, 0};
  std::uint64_t recordBytes() const;
  // A coordinate of 8 bytes: read in double and shifted when far.
  bool wideCoordinates() const;
  bool hasAttributes() const {
    return slot[Rgb] >= 0 || slot[Intensity] >= 0 || slot[NormalX] >= 0;
  }
  bool hasViewpoint() const;
};

// Reads the header lines up to and including the DATA line and checks them;
// the input is left at the first byte of the body. A malformed header ends
// in an Error of kind Input.
Header readHeader(LineInput& lines, const std::string& name);

}  // namespace core::io::pcd
