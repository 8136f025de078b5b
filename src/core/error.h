#pragma once

#include <stdexcept>
#include <string>

namespace core {

// Every failure of the core comes back as this exception, with a message a
// user can act on. The kind tells callers (window, command line) how to
// present it; Cancelled is no failure but a run stopped on request.
// NothingMade: the input was read and the parameters were usable, but the
// step left nothing to go on with (smoothing left no points, a surface has
// no triangles); like every failure, the step changes nothing.
class Error : public std::runtime_error {
 public:
  enum class Kind { Input, Parameter, Output, Cancelled, NothingMade };

  Error(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace core
