#pragma once

#include <charconv>
#include <string>

#include "core/cloud.h"
#include "core/error.h"

// What the writers share to write a cloud's attributes beside its points.
namespace core::io {

// Which attributes of a cloud a writer writes: those whose lists follow the
// points, and the shift when there is one.
struct AttributeColumns {
  const PointAttributes* attributes = nullptr;
  bool colours = false, intensities = false, normals = false, shifted = false;

  // Throws Error of kind Parameter when a per-point list does not follow
  // the cloud (the attributes belong to other points).
  AttributeColumns(const PointAttributes* a, std::size_t points) : attributes(a) {
    if (!a) return;
    auto follows = [&](std::size_t size, const char* what) {
      if (size != 0 && size != points)
        throw Error(Error::Kind::Parameter, std::string("The ") + what + " (" +
                                                std::to_string(size) + ") no longer match the " +
                                                std::to_string(points) + " points.");
      return size != 0;
    };
    colours = follows(a->colours.size(), "colours");
    intensities = follows(a->intensities.size(), "intensities");
    normals = follows(a->normals ? a->normals->size() : 0, "normals");
    shifted = a->hasShift();
  }
  bool any() const { return colours || intensities || normals || shifted; }
  // A coordinate in the file's frame: the shift added back.
  double position(const pcl::PointXYZ& p, int axis) const {
    return shifted ? double(p.data[axis]) + attributes->offset[axis] : double(p.data[axis]);
  }
};

// The shortest text that reads back to the same double.
inline char* shortestDouble(char* at, double v) {
  return std::to_chars(at, at + 32, v).ptr;
}

}  // namespace core::io
