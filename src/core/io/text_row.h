#pragma once

#include <string>

#include "core/io/text_number.h"

namespace core::io {

// How the rows of a text cloud are split into fields; decided once per file
// from its first rows, then every row is read by it.
enum class TextFields {
  Blanks,              // 1.5 2.5 3.5   spaces or tabs, decimal point
  BlanksDecimalComma,  // 1,5 2,5 3,5   spaces or tabs, decimal comma
  Commas,              // 1.5, 2.5,3.5  commas, with blanks around them or not
};

// What reading x, y and z from the start of a row found. Further fields are
// not looked at.
struct TextRow {
  enum Outcome {
    Point,       // x, y and z
    Single,      // one number alone on the row (a PTS count line)
    Missing,     // the row ends after `numbers` numbers
    Empty,       // an empty field (two commas in a row) where a number should be
    NotANumber,  // the field [first, last) is no number by the rule
  } outcome;
  int numbers = 0;  // how many of x, y and z were read before the fault
  const char* first = nullptr;
  const char* last = nullptr;
  const char* rest = nullptr;  // of a Point: where the fields after z begin
};

inline bool isBlank(char c) {
  return c == ' ' || c == '\t';
}
inline const char* skipBlanks(const char* p, const char* end) {
  while (p < end && isBlank(*p)) ++p;
  return p;
}
inline const char* blankTokenEnd(const char* p, const char* end) {
  while (p < end && !isBlank(*p)) ++p;
  return p;
}
inline bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// A number with a decimal comma, [first, last): at most one comma, between
// two digits, and no point (so "1.234,5" with a thousands point is refused
// rather than misread).
template <typename T>
inline bool parseDecimalCommaToken(const char* first, const char* last, T& value,
                                   std::string& scratch) {
  scratch.assign(first, last);
  bool comma = false;
  for (std::size_t i = 0; i < scratch.size(); ++i) {
    if (scratch[i] == '.') return false;
    if (scratch[i] != ',') continue;
    if (comma || i == 0 || i + 1 == scratch.size() || !isDigit(scratch[i - 1]) ||
        !isDigit(scratch[i + 1]))
      return false;
    comma = true;
    scratch[i] = '.';
  }
  return parseFloatToken(scratch.data(), scratch.data() + scratch.size(), value);
}

// Reads x, y and z from a row that begins at p (not at a blank) by the rule,
// in float or (for coordinates that are shifted) double precision.
template <typename T>
inline TextRow readTextRow(TextFields fields, const char* p, const char* end, T xyz[3],
                           std::string& scratch) {
  if (fields == TextFields::Commas) {
    for (int axis = 0; axis < 3; ++axis) {
      const char* f = skipBlanks(p, end);
      if (f == end || *f == ',') return {TextRow::Empty, axis, f, f};
      const char* after = parseFloat(f, end, xyz[axis]);
      const char* q = after ? skipBlanks(after, end) : nullptr;
      if (!after || (q != end && *q != ',')) {
        const char* last = f;
        while (last < end && *last != ',') ++last;
        while (last > f && isBlank(last[-1])) --last;
        return {TextRow::NotANumber, axis, f, last};
      }
      if (axis < 2) {
        if (q == end) return {axis == 0 ? TextRow::Single : TextRow::Missing, axis + 1, f, after};
        p = q + 1;
      } else {
        p = q;
      }
    }
    return {TextRow::Point, 3, nullptr, nullptr, p};
  }
  const char* const start = p;
  const char* xEnd = p;
  for (int axis = 0; axis < 3; ++axis) {
    if (p == end) return {axis == 1 ? TextRow::Single : TextRow::Missing, axis, start, xEnd};
    const char* last;
    if (fields == TextFields::Blanks) {
      last = parseFloat(p, end, xyz[axis]);
      if (!last || (last != end && !isBlank(*last)))
        return {TextRow::NotANumber, axis, p, blankTokenEnd(p, end)};
    } else {
      last = blankTokenEnd(p, end);
      if (!parseDecimalCommaToken(p, last, xyz[axis], scratch))
        return {TextRow::NotANumber, axis, p, last};
    }
    if (axis == 0) xEnd = last;
    p = skipBlanks(last, end);
  }
  return {TextRow::Point, 3, nullptr, nullptr, p};
}

// The next field after `p` (where the fields after z begin, or the end of
// the field before) by the rule: [first, last), blanks around it left out.
// False at the end of the row.
inline bool nextTextField(TextFields fields, const char*& p, const char* end, const char*& first,
                          const char*& last) {
  if (fields == TextFields::Commas) {
    p = skipBlanks(p, end);
    if (p == end || *p != ',') return false;
    first = skipBlanks(p + 1, end);
    const char* q = first;
    while (q < end && *q != ',') ++q;
    last = q;
    while (last > first && isBlank(last[-1])) --last;
    p = q;
    return true;
  }
  first = skipBlanks(p, end);
  if (first == end) return false;
  last = blankTokenEnd(first, end);
  p = last;
  return true;
}

// A field as a number by the rule.
inline bool parseTextField(TextFields fields, const char* first, const char* last, double& value,
                           std::string& scratch) {
  if (fields == TextFields::BlanksDecimalComma)
    return parseDecimalCommaToken(first, last, value, scratch);
  return parseFloatToken(first, last, value);
}

}  // namespace core::io
