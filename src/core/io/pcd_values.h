#pragma once

#include <cstdint>
#include <cstring>

#include "core/io/pcd_header.h"

// The values of a PCD record, by the type and size its header gives them.
// PCD binary data is little-endian, as every machine this runs on.
namespace core::io::pcd {

template <typename T>
float loadAs(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return static_cast<float>(value);
}

inline float loadValue(const Field& f, const char* p) {
  switch (f.type) {
    case 'F':
      return f.size == 4 ? loadAs<float>(p) : loadAs<double>(p);
    case 'I':
      switch (f.size) {
        case 1:
          return loadAs<std::int8_t>(p);
        case 2:
          return loadAs<std::int16_t>(p);
        case 4:
          return loadAs<std::int32_t>(p);
        default:
          return loadAs<std::int64_t>(p);
      }
    default:
      switch (f.size) {
        case 1:
          return loadAs<std::uint8_t>(p);
        case 2:
          return loadAs<std::uint16_t>(p);
        case 4:
          return loadAs<std::uint32_t>(p);
        default:
          return loadAs<std::uint64_t>(p);
      }
  }
}

template <typename T>
double loadWide(const char* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return static_cast<double>(value);
}

// A value as a double, for coordinates that are shifted and for attributes.
inline double loadDouble(const Field& f, const char* p) {
  if (f.type == 'F') return f.size == 4 ? loadWide<float>(p) : loadWide<double>(p);
  if (f.type == 'I') {
    switch (f.size) {
      case 1:
        return loadWide<std::int8_t>(p);
      case 2:
        return loadWide<std::int16_t>(p);
      case 4:
        return loadWide<std::int32_t>(p);
      default:
        return loadWide<std::int64_t>(p);
    }
  }
  switch (f.size) {
    case 1:
      return loadWide<std::uint8_t>(p);
    case 2:
      return loadWide<std::uint16_t>(p);
    case 4:
      return loadWide<std::uint32_t>(p);
    default:
      return loadWide<std::uint64_t>(p);
  }
}

// A colour is the 4 bytes of the value, whatever its type says.
inline std::uint32_t loadPacked(const char* p) {
  std::uint32_t bits;
  std::memcpy(&bits, p, 4);
  return bits;
}

}  // namespace core::io::pcd
