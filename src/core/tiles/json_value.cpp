/*
 * Turns JSON text into a tree of Values by recursive descent, and writes strings and numbers back
 * as JSON text. The parser moves one byte position forward through the text; value() chooses the
 * kind by the next character and calls itself for list items and members. The accessors of Value
 * check what they are asked for and throw when the tree does not have it.
 */
#include "core/tiles/json_value.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace core::tiles::json {
namespace {

// Keeps a reference to the text, which must outlive the parser.
class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}
  Value document() {
    Value v = value();
    space();
    // Only blanks may follow the value: "1 2" fails at byte 2.
    if (at_ != s_.size()) fail("text after the value");
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& why) const {
    throw std::runtime_error("malformed JSON at byte " + std::to_string(at_) + ": " + why);
  }
  void space() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\t' || s_[at_] == '\r'))
      ++at_;
  }
  // Skips blanks before it looks, and leaves them skipped on false, so that an error names the
  // byte of the character found instead.
  bool take(char c) {
    space();
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  void expect(char c) {
    if (!take(c)) fail(std::string("expected '") + c + "'");
  }
  // Moves on only when the whole word matches, so callers can try one word after another from the
  // same place.
  bool word(const char* w) {
    const std::string_view v(w);
    if (s_.compare(at_, v.size(), v) != 0) return false;
    at_ += v.size();
    return true;
  }
  std::string string() {
    expect('"');
    std::string out;
    while (at_ < s_.size() && s_[at_] != '"') {
      char c = s_[at_++];
      if (c == '\\') {
        if (at_ >= s_.size()) fail("a string ends in an escape");
        c = s_[at_++];
        switch (c) {
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          case 'r':
            out += '\r';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'u': {
            if (at_ + 4 > s_.size()) fail("a short \\u escape");
            const unsigned code = std::stoul(s_.substr(at_, 4), nullptr, 16);
            at_ += 4;
            // The code is written as UTF-8 in one to three bytes: 00e9 takes the second branch and
            // becomes the bytes C3 A9.
            if (code < 0x80) {
              out += static_cast<char>(code);
            } else if (code < 0x800) {
              out += static_cast<char>(0xC0 | (code >> 6));
              out += static_cast<char>(0x80 | (code & 0x3F));
            } else {
              out += static_cast<char>(0xE0 | (code >> 12));
              out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
              out += static_cast<char>(0x80 | (code & 0x3F));
            }
            break;
          }
          // A quote, a backslash or a slash after the backslash stands for itself.
          default:
            out += c;
        }
      } else {
        out += c;
      }
    }
    if (at_ >= s_.size()) fail("a string does not end");
    ++at_;
    return out;
  }
  Value value() {
    space();
    if (at_ >= s_.size()) fail("a value is missing");
    Value v;
    const char c = s_[at_];
    if (c == '{') {
      ++at_;
      v.type = Value::Type::Object;
      // An empty object returns here, because the loop below expects a name at once.
      if (take('}')) return v;
      do {
        space();
        std::string name = string();
        expect(':');
        // A name that comes twice keeps its last value.
        v.members[name] = value();
      } while (take(','));
      expect('}');
    } else if (c == '[') {
      ++at_;
      v.type = Value::Type::Array;
      if (take(']')) return v;
      do v.items.push_back(value());
      while (take(','));
      expect(']');
    } else if (c == '"') {
      v.type = Value::Type::String;
      v.text = string();
    } else if (word("true")) {
      v.type = Value::Type::Bool;
      v.boolean = true;
    } else if (word("false")) {
      // The boolean keeps its default, false; in the same way the empty branch for null leaves the
      // type at Null.
      v.type = Value::Type::Bool;
    } else if (word("null")) {
    } else {
      v.type = Value::Type::Number;
      const char* begin = s_.data() + at_;
      const char* end = s_.data() + s_.size();
      auto [ptr, ec] = std::from_chars(begin, end, v.number);
      // A number outside the range of a double sets ec and is refused here too.
      if (ec != std::errc() || ptr == begin) fail("not a value");
      at_ += static_cast<std::size_t>(ptr - begin);
    }
    return v;
  }

  const std::string& s_;
  std::size_t at_ = 0;
};

}  // namespace

const Value& Value::operator[](const std::string& name) const {
  const auto it = members.find(name);
  // On a value that is no object every name counts as missing.
  if (type != Type::Object || it == members.end())
    throw std::runtime_error("\"" + name + "\" is missing");
  return it->second;
}

// Parsed values other than arrays have no items, so any index throws on them.
const Value& Value::operator[](std::size_t index) const {
  if (index >= items.size()) throw std::runtime_error("a list is too short");
  return items[index];
}

double Value::num() const {
  if (type != Type::Number) throw std::runtime_error("a number is expected");
  return number;
}

const std::string& Value::str() const {
  if (type != Type::String) throw std::runtime_error("a string is expected");
  return text;
}

Value parse(const std::string& text) {
  return Parser(text).document();
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      // The cast matters where char is signed: the bytes of UTF-8 text would be negative there and
      // be taken for control characters.
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
      out += buffer;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string number(double v) {
  char buffer[64];
  // Without a format or precision, to_chars writes the shortest text that reads back exactly, and
  // it does not depend on the locale.
  auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  return ec == std::errc() ? std::string(buffer, ptr) : std::string("0");
}

}  // namespace core::tiles::json
