#include "core/io/float_format.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace core::io {
namespace {

char* slowPath(char* out, float v) {
  return std::to_chars(out, out + 16, v, std::chars_format::general, 6).ptr;
}

// Powers of ten that a double holds exactly.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The six significant digits of a, given its decimal exponent guess; false
// when the guess is off or the rounding is too close to call.
inline __attribute__((always_inline)) bool sixDigits(double a, int exponent, std::uint32_t& digits,
                                                     int& outExponent) {
  const int shift = 5 - exponent;
  if (shift > 22 || shift < -22) return false;
  // One correctly rounded operation by an exact power of ten.
  const double scaled = shift >= 0 ? a * kExactPow10[shift] : a / kExactPow10[-shift];
  if (scaled < 99999.5 || scaled >= 999999.5) {
    if (scaled >= 999999.5 && scaled < 1000000.5) {  // rounds up into the next decade
      const double fraction = scaled - 999999.0;
      if (std::fabs(fraction - 0.5) < 1e-6) return false;
      digits = 100000;
      outExponent = exponent + 1;
      return true;
    }
    return false;
  }
  const std::uint32_t whole = static_cast<std::uint32_t>(scaled);  // scaled > 0: the floor
  const double fraction = scaled - whole;
  if (std::fabs(fraction - 0.5) < 1e-6) return false;  // a tie, or too close to tell
  digits = whole + (fraction > 0.5 ? 1 : 0);
  outExponent = exponent;
  if (digits < 100000) return false;
  if (digits == 1000000) {
    digits = 100000;
    outExponent = exponent + 1;
  }
  return true;
}

// The six significant digits of |v| and the decimal exponent of the first,
// by the fast route; false where it cannot tell (zero, subnormal, infinite
// or not a number, or a rounding too close to call).
bool sixDigitsOf(float v, std::uint32_t& digits, int& decimalExponent) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  const int biased = static_cast<int>(bits >> 23 & 0xff);
  if (biased == 0 || biased == 0xff) return false;
  const double a = std::fabs(static_cast<double>(v));
  // floor(log10(a)) from the binary exponent, corrected by one comparison.
  int exponent = ((biased - 127) * 1233) >> 12;
  if (exponent + 1 >= 0 && exponent + 1 <= 22 && a >= kExactPow10[exponent + 1]) ++exponent;
  return sixDigits(a, exponent, digits, decimalExponent) ||
         sixDigits(a, exponent + 1, digits, decimalExponent) ||
         sixDigits(a, exponent - 1, digits, decimalExponent);
}

// Whether the six digits read back as |v|: 1 yes, 0 no, -1 cannot tell.
int sixDigitsReadBack(float v, std::uint32_t digits, int decimalExponent) {
  const int shift = 5 - decimalExponent;
  if (shift > 22 || shift < -22) return -1;
  // The decimal rounded once to double, then to float: the second rounding
  // goes wrong only when the double is exactly halfway between two floats.
  const double d = shift >= 0 ? digits / kExactPow10[shift] : digits * kExactPow10[-shift];
  const float f = static_cast<float>(d);
  const double fd = f;
  if (fd != d) {
    const float other = std::nextafter(f, d > fd ? INFINITY : -INFINITY);
    if ((fd + static_cast<double>(other)) / 2 == d) return -1;
  }
  return f == std::fabs(v) ? 1 : 0;
}

// Writes six digits (trailing zeros dropped) as printf's %g does.
char* writeSixDigits(char* out, bool negative, std::uint32_t digits, int decimalExponent) {
  // Fixed-size copies below may write past the text; `out` has room.
  char text[16] = {};
  for (int i = 5; i >= 0; --i, digits /= 10) text[i] = static_cast<char>('0' + digits % 10);
  int significant = 6;
  while (significant > 1 && text[significant - 1] == '0') --significant;

  char* p = out;
  *p = '-';
  p += negative;
  const int x = decimalExponent;
  if (x >= 0 && x < 6) {
    std::memcpy(p, text, 8);
    p += x + 1;
    if (significant > x + 1) {
      *p++ = '.';
      std::memcpy(p, text + x + 1, 8);
      p += significant - x - 1;
    }
    return p;
  }
  if (x < 0 && x >= -4) {
    std::memcpy(p, "0.000000", 8);
    p += 1 - x;
    std::memcpy(p, text, 8);
    return p + significant;
  }
  *p++ = text[0];
  if (significant > 1) {
    *p++ = '.';
    std::memcpy(p, text + 1, 8);
    p += significant - 1;
  }
  *p++ = 'e';
  *p++ = x < 0 ? '-' : '+';
  const int magnitude = x < 0 ? -x : x;
  if (magnitude >= 100) *p++ = static_cast<char>('0' + magnitude / 100);
  *p++ = static_cast<char>('0' + magnitude / 10 % 10);
  *p++ = static_cast<char>('0' + magnitude % 10);
  return p;
}

// As printf's %g with the fewest significant digits that read back as v:
// the shortest digits first, then written in general notation.
char* shortestGeneral(char* out, float v) {
  char digits[32];
  const char* end =
      std::to_chars(digits, digits + sizeof digits, v, std::chars_format::scientific).ptr;
  int count = 0;
  for (const char* c = digits; c < end && *c != 'e'; ++c) count += *c >= '0' && *c <= '9';
  return std::to_chars(out, out + 24, v, std::chars_format::general, count).ptr;
}

}  // namespace

char* formatFloat6(char* out, float v) {
  std::uint32_t digits = 0;
  int decimalExponent = 0;
  if (!sixDigitsOf(v, digits, decimalExponent)) return slowPath(out, v);
  return writeSixDigits(out, v < 0, digits, decimalExponent);
}

char* formatFloat(char* out, float v) {
  std::uint32_t digits = 0;
  int decimalExponent = 0;
  if (sixDigitsOf(v, digits, decimalExponent)) {
    const int readBack = sixDigitsReadBack(v, digits, decimalExponent);
    if (readBack == 1) return writeSixDigits(out, v < 0, digits, decimalExponent);
    if (readBack == 0) return shortestGeneral(out, v);
  }
  char* end = slowPath(out, v);
  float back = 0;
  const auto parsed = std::from_chars(out, end, back);
  if (parsed.ec == std::errc() && parsed.ptr == end && std::memcmp(&back, &v, sizeof v) == 0)
    return end;
  return shortestGeneral(out, v);
}

}  // namespace core::io
