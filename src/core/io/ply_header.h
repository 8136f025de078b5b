#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core::io::ply {

enum class Format { Ascii, BinaryLittle, BinaryBig };
enum class Scalar { Int8, UInt8, Int16, UInt16, Int32, UInt32, Float32, Float64 };

struct Property {
  std::string name;
  Scalar type = Scalar::Float32;
  bool isList = false;
  Scalar countType = Scalar::UInt8;
};

struct Element {
  std::string name;
  std::uint64_t count = 0;
  std::vector<Property> properties;
};

struct Header {
  Format format = Format::Ascii;
  std::vector<Element> elements;
  std::size_t bodyOffset = 0;  // bytes from the start of the file to the body
};

std::size_t scalarSize(Scalar s);

// Parses the header at the start of `text`. Returns nothing when `text` ends
// before the end_header line; throws the reason (a std::string) when the
// header is malformed. When `wholeFile` is set, `text` is all there is, and
// an end_header line that ends the file needs no newline.
std::optional<Header> parseHeader(std::string_view text, bool wholeFile = false);

// True when the header declares an element of that name.
bool declaresElement(const Header& header, std::string_view name);

// Throws the reason when the counts declare more data than `bodySize` bytes
// can hold, so that nothing is allocated from a count the file cannot back.
void checkCountsAgainstSize(const Header& header, std::uint64_t bodySize);

}  // namespace core::io::ply
