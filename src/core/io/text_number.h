#pragma once

#include <charconv>
#include <cstdlib>
#include <string>
#include <system_error>

namespace core::io {

// Parses a float at the start of [first, last) as strtod would (a leading
// '+', "nan" and "inf" allowed; values beyond the float range become
// infinity or zero). Returns where the number ends, or nullptr when the text
// does not begin with a number.
// The same in double precision, for coordinates that are shifted.
template <typename T>
inline const char* parseFloat(const char* first, const char* last, T& value) {
  const char* start = first;
  if (first < last && *first == '+') ++first;
  if (first < last && (*first == '+' || *first == '-') && start != first) return nullptr;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range) {
    value = static_cast<T>(std::strtod(std::string(first, ptr).c_str(), nullptr));
    return ptr;
  }
  return ec == std::errc() ? ptr : nullptr;
}

// Parses a whole token [first, last) as one float (or double).
template <typename T>
inline bool parseFloatToken(const char* first, const char* last, T& value) {
  return first < last && parseFloat(first, last, value) == last;
}

// A token shown in a message: cut short, with bytes that are not printable
// shown as '?'.
inline std::string quoteToken(const char* first, const char* last) {
  std::string text = "\"";
  for (const char* p = first; p < last && p < first + 40; ++p)
    text += (*p >= 32 && *p < 127) ? *p : '?';
  if (last - first > 40) text += "...";
  return text + "\"";
}

}  // namespace core::io
