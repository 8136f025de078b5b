#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

// The little JSON a plan needs: numbers, strings, booleans, null, arrays and
// objects, read back from the text the plan writer made.
namespace core::tiles::json {

struct Value {
  enum class Type { Null, Bool, Number, String, Array, Object } type = Type::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Value> items;
  std::map<std::string, Value> members;

  // The member of that name; throws std::runtime_error naming it when missing.
  const Value& operator[](const std::string& name) const;
  const Value& operator[](std::size_t index) const;
  double num() const;
  const std::string& str() const;
  bool isNull() const { return type == Type::Null; }
};

// Throws std::runtime_error with the reason and place on malformed text.
Value parse(const std::string& text);

// The text of a string in quotes, escaped.
std::string quoted(const std::string& s);
// A double in the shortest form that reads back to the same value.
std::string number(double v);

}  // namespace core::tiles::json
