#include "core/cloud.h"

#include <string>

#include "core/error.h"

namespace core {

void requireFinitePoints(const Cloud& cloud, const char* what) {
  for (const auto& p : cloud.points)
    if (!isFinitePoint(p))
      throw Error(Error::Kind::Parameter,
                  std::string("The cloud has points with undefined or infinite coordinates; ") +
                      what + " cannot use them. Open the file again to leave them out.");
}

}  // namespace core
