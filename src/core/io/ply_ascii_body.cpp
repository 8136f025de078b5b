/*
 * Reads the text body of a PLY file straight from buffered blocks, without building lines. The
 * elements are walked in header order, since nothing in the text marks where one ends: vertices go
 * to the point sink, faces to the face sink if there is one, and other elements are passed over
 * line by line. The line counter moves with each newline consumed, so that errors can name the
 * line. Errors go through the caller's failure callback, which must not return, as the code after
 * a call relies on it.
 */
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/io/ply_body.h"

namespace core::io::ply {
namespace {

// The largest length a list count of this type can give.
std::uint64_t largestCount(Scalar countType) {
  // Types not named here get the unsigned 32-bit limit.
  switch (countType) {
    case Scalar::Int8:
      return 127;
    case Scalar::UInt8:
      return 255;
    case Scalar::Int16:
      return 32767;
    case Scalar::UInt16:
      return 65535;
    case Scalar::Int32:
      return 2147483647;
    default:
      return 4294967295u;
  }
}

// Parses a whole token as a number; "+" may lead, but only before a digit
// or a point. Values beyond the type's range become infinite or zero.
template <typename T>
bool parseNumber(const char* first, const char* last, T& value) {
  // from_chars does not accept a leading plus, so it is removed first. Without the second test
  // "+-5" would pass as -5.
  if (first < last && *first == '+') {
    ++first;
    if (first < last && (*first == '+' || *first == '-')) return false;
  }
  if (first == last) return false;
  const auto [ptr, ec] = std::from_chars(first, last, value);
  // The token must be used up, so "12abc" fails. An out-of-range number also leaves ptr at its
  // end, so it passes here and is dealt with next.
  if (ptr != last) return false;
  // from_chars leaves the value alone when it overflows or underflows;
  // strtod rounds such values to infinity or zero.
  if (ec == std::errc::result_out_of_range)
    value = static_cast<T>(std::strtod(std::string(first, last).c_str(), nullptr));
  else if (ec != std::errc())
    return false;
  return true;
}

// Takes whole numbers only: "3.0" stops at the point and fails, and a number too large for 64 bits
// is an error instead of being rounded. "++3" needs no test of its own, as from_chars refuses the
// second plus.
bool parseCount(const char* first, const char* last, std::int64_t& value) {
  if (first < last && *first == '+') {
    ++first;
    if (first < last && *first == '-') return false;
  }
  const auto [ptr, ec] = std::from_chars(first, last, value);
  return first < last && ptr == last && ec == std::errc();
}

// One vertex per line, with exactly the values the header declares; other
// elements are skipped a line per record.
class AsciiBody {
 public:
  AsciiBody(io::BlockInput& in, std::uint64_t firstLine, const ReadFailure& fail)
      : in_(in), line_(firstLine), fail_(fail) {}

  void skipElement(const Element& element) {
    // An element without properties has no values to stand on a line, so no lines are skipped for
    // it.
    if (element.properties.empty()) return;
    for (std::uint64_t r = 0; r < element.count; ++r) {
      if (!skipBlankLines()) truncated(element, r);
      skipRestOfLine();
    }
  }

  void readVertices(const Element& vertex, const VertexLayout& layout, PointSink& sink) {
    const auto& props = vertex.properties;
    // Gives the slot for each property by index, negative where the value is not kept.
    const std::vector<int> slotOf = layout.slotOfProperty(props.size());
    const bool plain = layout.plain();
    double values[kSlots] = {};
    for (std::uint64_t r = 0; r < vertex.count; ++r) {
      if (!skipBlankLines()) truncated(vertex, r);
      float xyz[3] = {0, 0, 0};
      for (std::size_t i = 0; i < props.size(); ++i) {
        const Property& p = props[i];
        // skipBlankLines() has already stopped at the first value, so moving on is needed only
        // between values.
        if (i > 0) toNextValue(vertex);
        const int slot = slotOf[i];
        if (p.isList) {
          const std::uint64_t count = listLength(p);
          // List items are discarded but still parsed, so damaged text in them is reported.
          for (std::uint64_t k = 0; k < count; ++k) {
            toNextValue(vertex);
            number<double>();
          }
        } else if (slot < 0) {
          number<double>();
        } else if (slot <= Z && !layout.wideCoordinates) {
          // float coordinates are read as float, not rounded twice through double
          xyz[slot] = number<float>();
          // Stored in both places, because plain layouts pass on xyz and the others pass on
          // values.
          values[slot] = xyz[slot];
        } else if (plain) {
          // xyz has three elements, so a plain layout must have no slots beyond the coordinates.
          xyz[slot] = static_cast<float>(number<double>());
        } else {
          values[slot] = number<double>();
        }
      }
      endOfRecord(vertex);
      // Room is asked for one point at a time, after its line has been read, so a header with an
      // inflated count reserves nothing by itself.
      sink.reserveFor(1);
      if (plain)
        sink.add(xyz[0], xyz[1], xyz[2]);
      else
        sink.addRecord(values);
    }
  }

  void readFaces(const Element& face, FaceSink& faces) {
    const int list = faceIndexProperty(face);
    std::vector<double> corners;
    for (std::uint64_t r = 0; r < face.count; ++r) {
      if (!skipBlankLines()) truncated(face, r);
      // Remembered here because endOfRecord() moves the counter to the next line before the face
      // is handed over.
      const std::uint64_t line = line_;
      for (std::size_t i = 0; i < face.properties.size(); ++i) {
        const Property& p = face.properties[i];
        if (i > 0) toNextValue(face);
        if (!p.isList) {
          number<double>();
          continue;
        }
        const std::uint64_t count = listLength(p);
        // corners is reused from face to face and emptied when the index list begins; values of
        // other lists are parsed but not collected.
        if (static_cast<int>(i) == list) corners.clear();
        for (std::uint64_t k = 0; k < count; ++k) {
          toNextValue(face);
          // Read as double, which holds any 32-bit index exactly; whether it names a vertex is not
          // checked here.
          const double index = number<double>();
          if (static_cast<int>(i) == list) corners.push_back(index);
        }
      }
      endOfRecord(face);
      faces.add(corners, [&] { return "line " + std::to_string(line); });
    }
  }

  // After the last element: whether data other than white space follows.
  bool moreData() { return skipBlankLines(); }

 private:
  static constexpr std::size_t kLongestNumber = 512;
  // The carriage return counts as a blank, so lines ending in CR LF are read like those ending in
  // LF.
  static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
  static bool isSeparator(char c) { return isBlank(c) || c == '\n'; }

  [[noreturn]] void truncated(const Element& element, std::uint64_t record) {
    fail_("the " + element.name + " data is truncated: the file ends after " +
          std::to_string(record) + " of " + std::to_string(element.count) + " entries");
  }
  std::string where() const { return "line " + std::to_string(line_); }

  // Skips white space across lines; false at the end of the file.
  bool skipBlankLines() {
    // White space may run past the buffered bytes, so the loop refills until it meets another
    // character, which it leaves unconsumed, or the file ends.
    for (;;) {
      if (in_.fill(1) == 0) return false;
      const char* p = in_.data();
      const char* end = p + in_.available();
      const char* q = p;
      for (; q < end && isSeparator(*q); ++q) line_ += *q == '\n';
      in_.consume(q - p);
      if (q < end) return true;
    }
  }
  void skipRestOfLine() {
    while (in_.fill(1) > 0) {
      const char* p = in_.data();
      const void* nl = std::memchr(p, '\n', in_.available());
      if (nl) {
        in_.consume(static_cast<const char*>(nl) - p + 1);
        ++line_;
        return;
      }
      // No newline in the buffer: these bytes are dropped and the search goes on, so a line may be
      // longer than the buffer. A last line without a newline ends with the file.
      in_.consume(in_.available());
    }
  }
  // Moves to the next value on this line.
  void toNextValue(const Element& element) {
    for (;;) {
      if (in_.fill(1) == 0)
        fail_("the " + element.name + " data is truncated in " + where() + " (the file ends)");
      const char* p = in_.data();
      const char* end = p + in_.available();
      const char* q = p;
      while (q < end && isBlank(*q)) ++q;
      in_.consume(q - p);
      // Only the buffer has run out, not the line, so nothing can be concluded before the next
      // fill.
      if (q == end) continue;
      // The newline is not consumed, so the message names the line that is too short.
      if (*q == '\n')
        fail_(where() + " has fewer values than the header declares for a " + element.name +
              " (truncated or damaged file)");
      return;
    }
  }
  // After the last value of a record: only blanks up to the end of the line.
  void endOfRecord(const Element& element) {
    for (;;) {
      // The last record may end with the file instead of a newline.
      if (in_.fill(1) == 0) return;
      const char* p = in_.data();
      const char* end = p + in_.available();
      const char* q = p;
      while (q < end && isBlank(*q)) ++q;
      in_.consume(q - p);
      if (q == end) continue;
      if (*q != '\n')
        fail_(where() + " has more values than the header declares for a " + element.name);
      in_.consume(1);
      ++line_;
      return;
    }
  }
  // The value at the current position, up to the next separator.
  std::string_view token() {
    // Asking for the full length keeps a number from being cut at the end of a block; fewer bytes
    // come back only near the end of the file.
    const std::size_t have = in_.fill(kLongestNumber);
    const char* first = in_.data();
    const char* end = first + std::min(have, kLongestNumber);
    const char* last = first;
    while (last < end && !isSeparator(*last)) ++last;
    // Without a separator in 512 bytes the token has no known end. With fewer bytes at hand, the
    // end of the file ends it.
    if (last == end && have >= kLongestNumber) fail_("an overlong value in " + where());
    return std::string_view(first, static_cast<std::size_t>(last - first));
  }
  template <typename T>
  T number() {
    const std::string_view text = token();
    T value{};
    if (!parseNumber(text.data(), text.data() + text.size(), value))
      fail_("\"" + std::string(text) + "\" in " + where() + " is not a number");
    // The token is a view into the input's buffer, so it is consumed only after parsing and after
    // the error message that quotes it.
    in_.consume(text.size());
    return value;
  }
  std::uint64_t listLength(const Property& p) {
    const std::string_view text = token();
    std::int64_t count = 0;
    // The limit follows the declared count type: 300 is refused for an 8-bit unsigned count, and
    // -1 for any type.
    if (!parseCount(text.data(), text.data() + text.size(), count) || count < 0 ||
        static_cast<std::uint64_t>(count) > largestCount(p.countType))
      fail_("\"" + std::string(text) + "\" in " + where() + " is not a list length");
    in_.consume(text.size());
    return static_cast<std::uint64_t>(count);
  }

  io::BlockInput& in_;
  std::uint64_t line_;
  const ReadFailure& fail_;
};

}  // namespace

bool readAsciiBody(io::BlockInput& in, const Header& header, const Element& vertex,
                   const VertexLayout& layout, std::uint64_t firstLine, PointSink& sink,
                   FaceSink* faces, const ReadFailure& fail) {
  AsciiBody body(in, firstLine, fail);
  for (const Element& element : header.elements) {
    // Compared by address, so vertex must refer to an element inside header.elements, not to a
    // copy. Without a face sink, faces are skipped as whole lines and their values are not parsed.
    if (&element == &vertex)
      body.readVertices(element, layout, sink);
    else if (faces && element.name == "face")
      body.readFaces(element, *faces);
    else
      body.skipElement(element);
  }
  return body.moreData();
}

}  // namespace core::io::ply
