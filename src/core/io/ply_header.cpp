/*
 * Turns the text of a PLY header into a Header and checks its counts against the size of the body.
 * Parsing keeps no state between calls: while end_header has not been seen the result is empty,
 * and the caller tries again from the start with more data. Problems are thrown as a plain
 * std::string without the file's name, which the caller catches and words as a full error. The
 * count check has to run before anything relies on the declared counts, since the parser accepts
 * any number that fits 64 bits.
 */
#include "core/io/ply_header.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace core::io::ply {
namespace {

[[noreturn]] void fail(const std::string& why) {
  throw why;
}

}  // namespace

// The sizes have to match the types loadScalar reads in the binary body: the readers advance by
// this size but load by sizeof of the type.
std::size_t scalarSize(Scalar s) {
  switch (s) {
    case Scalar::Int8:
    case Scalar::UInt8:
      return 1;
    case Scalar::Int16:
    case Scalar::UInt16:
      return 2;
    case Scalar::Int32:
    case Scalar::UInt32:
    case Scalar::Float32:
      return 4;
    case Scalar::Float64:
      return 8;
  }
  return 0;
}

namespace {

// Matches the exact spelling, case included. When the name is unknown, `out` keeps its value.
bool parseScalarName(std::string_view name, Scalar& out) {
  static const struct {
    const char* name;
    Scalar type;
  } table[] = {
      {"char", Scalar::Int8},      {"int8", Scalar::Int8},       {"uchar", Scalar::UInt8},
      {"uint8", Scalar::UInt8},    {"short", Scalar::Int16},     {"int16", Scalar::Int16},
      {"ushort", Scalar::UInt16},  {"uint16", Scalar::UInt16},   {"int", Scalar::Int32},
      {"int32", Scalar::Int32},    {"uint", Scalar::UInt32},     {"uint32", Scalar::UInt32},
      {"float", Scalar::Float32},  {"float32", Scalar::Float32}, {"double", Scalar::Float64},
      {"float64", Scalar::Float64}};
  for (const auto& entry : table) {
    if (name == entry.name) {
      out = entry.type;
      return true;
    }
  }
  return false;
}

// The words are views into the line and are valid as long as its text is. A blank line gives an
// empty list.
std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    std::size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    // False when trailing white space ran to the end of the line, where start and i are both its
    // size.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

}  // namespace

std::optional<Header> parseHeader(std::string_view data, bool wholeFile) {
  Header header;
  std::size_t pos = 0;
  bool sawFormat = false;
  bool first = true;
  for (;;) {
    std::size_t end = data.find('\n', pos);
    if (end == std::string_view::npos) {
      // An unfinished line is not parsed unless the data is complete: "element vertex 1200" cut
      // after "12" would pass for a count of 12.
      if (!wholeFile || pos >= data.size()) return std::nullopt;
      end = data.size();  // the last line of the file
    }
    std::string_view line = data.substr(pos, end - pos);
    // On a last line without a newline, end is already data.size(), and end + 1 would lie past the
    // data.
    pos = std::min(end + 1, data.size());
    // Splitting would drop the '\r' as white space anyway; removing it here keeps it out of the
    // messages that quote the line.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto words = splitWords(line);
    if (first) {
      if (words.size() != 1 || words[0] != "ply") fail("it is not a PLY file");
      first = false;
      continue;
    }
    if (words.empty()) continue;
    const std::string_view key = words[0];
    // pos is already past this line's newline, so it marks the first byte of the body.
    if (key == "end_header") break;
    if (key == "comment" || key == "obj_info") continue;
    if (key == "format") {
      if (words.size() != 3 || words[2] != "1.0") fail("bad format line");
      if (words[1] == "ascii")
        header.format = Format::Ascii;
      else if (words[1] == "binary_little_endian")
        header.format = Format::BinaryLittle;
      else if (words[1] == "binary_big_endian")
        header.format = Format::BinaryBig;
      else
        fail("unknown format \"" + std::string(words[1]) + "\"");
      sawFormat = true;
    } else if (key == "element") {
      if (words.size() != 3) fail("bad element line");
      Element element;
      element.name = std::string(words[1]);
      // Both results are needed: "12x" parses as 12 but stops before the end of the word, while
      // "-1" or a number of 2^64 and more sets ec.
      auto [ptr, ec] =
          std::from_chars(words[2].data(), words[2].data() + words[2].size(), element.count);
      if (ec != std::errc() || ptr != words[2].data() + words[2].size())
        fail("bad element count \"" + std::string(words[2]) + "\"");
      header.elements.push_back(std::move(element));
    } else if (key == "property") {
      if (header.elements.empty()) fail("a property comes before any element");
      Property property;
      // Five words make a list, as in "property list uchar int vertex_indices"; three make a
      // single value, as in "property float x".
      if (words.size() == 5 && words[1] == "list") {
        property.isList = true;
        if (!parseScalarName(words[2], property.countType) ||
            !parseScalarName(words[3], property.type))
          fail("unknown property type in \"" + std::string(line) + "\"");
        // The binary body reader tests a count only for being below zero before casting it to an
        // integer; a NaN would pass that test.
        if (property.countType == Scalar::Float32 || property.countType == Scalar::Float64)
          fail("a list count must be an integer type");
        property.name = std::string(words[4]);
      } else if (words.size() == 3) {
        if (!parseScalarName(words[1], property.type))
          fail("unknown property type \"" + std::string(words[1]) + "\"");
        property.name = std::string(words[2]);
      } else {
        fail("bad property line \"" + std::string(line) + "\"");
      }
      // A property belongs to the latest element line, and its place in the vector is its place in
      // the record.
      header.elements.back().properties.push_back(std::move(property));
    } else {
      fail("unknown header line \"" + std::string(line) + "\"");
    }
  }
  // Without this check the default, ASCII, would be taken for a file that never names its format.
  if (!sawFormat) fail("the header has no format line");
  header.bodyOffset = pos;
  return header;
}

bool declaresElement(const Header& header, std::string_view name) {
  for (const Element& element : header.elements)
    if (element.name == name) return true;
  return false;
}

namespace {
// The fewest bytes one record of the element can take in the body.
std::uint64_t minimumRecordBytes(const Element& element, Format format) {
  // A list may be empty, so in binary only its count is certain: "list uchar int" takes at least 1
  // byte. Three binary floats take 12 bytes, three ASCII values at least 6.
  std::uint64_t bytes = 0;
  for (const Property& p : element.properties) {
    if (format == Format::Ascii)
      bytes += 2;  // a digit and a separator
    else
      bytes += scalarSize(p.isList ? p.countType : p.type);
  }
  return bytes;
}
}  // namespace

// ASCII counts a separator after each value, so the body "1 2 3" with its 5 bytes needs the one
// added byte to hold 3 * 2.
void checkCountsAgainstSize(const Header& header, std::uint64_t bodySize) {
  // The last ASCII value needs no separator after it.
  if (header.format == Format::Ascii && bodySize < UINT64_MAX) ++bodySize;
  std::uint64_t needed = 0;
  for (const Element& element : header.elements) {
    std::uint64_t perRecord = minimumRecordBytes(element, header.format);
    // An element without properties takes no space, and would divide by zero below.
    if (perRecord == 0) continue;
    // Dividing what is left avoids an overflow in count * perRecord. With 100 bytes, 8 vertices of
    // 12 bytes pass, as 100 / 12 is 8; then 4 bytes are left, and 5 faces of at least 1 byte each
    // fail.
    if (element.count > (bodySize - std::min(needed, bodySize)) / perRecord)
      fail("the header declares " + std::to_string(element.count) + " " + element.name +
           " entries, more than the file holds (truncated or damaged file)");
    // Cannot overflow: the check above keeps needed within bodySize.
    needed += element.count * perRecord;
  }
}

}  // namespace core::io::ply
