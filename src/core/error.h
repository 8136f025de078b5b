#pragma once

#include <stdexcept>
#include <string>

namespace core {

// Every failure of the core comes back as this exception, with a message a
// user can act on. The kind tells callers (window, command line) how to
// present it; Cancelled is no failure but a run stopped on request.
class Error : public std::runtime_error {
 public:
  enum class Kind { Input, Parameter, Output, Cancelled };

  Error(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace core
