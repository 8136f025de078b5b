#pragma once

#include <Eigen/Core>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/cloud.h"
#include "core/memory.h"

// What the readers share to keep a scan's attributes beside its points: the
// colour ranges files use, the shift of far coordinates, and the lists that
// follow the kept points.
namespace core::io {

// How a file stores a colour channel, and so how its values become 8 bits.
enum class ColourRange {
  Bytes,         // 0..255, taken as they are
  Words,         // 0..65535, scaled to 0..255
  BytesOrWords,  // 16-bit fields that many writers fill with 8-bit values: 0..255 while every
                 // value is, scaled as 16 bits once one is above
  UnitOrBytes,   // floating point 0..1, scaled to 0..255 while every value is; 0..255 once one
                 // is above 1
};

// Colours in the range of their file, turned into 8 bits as they come. Where
// the range shows only in a later value, the colours taken so far are turned
// again then: what they were is known exactly from their 8 bits, so one pass
// and one list suffice.
class ColourList {
 public:
  explicit ColourList(ColourRange range = ColourRange::Bytes) : range_(range) {}
  void add(double r, double g, double b) {
    if (range_ == ColourRange::BytesOrWords && !wide_ && (r > 255 || g > 255 || b > 255)) widen();
    if (range_ == ColourRange::UnitOrBytes && !wide_ && (r > 1 || g > 1 || b > 1)) widen();
    colours_.push_back({channel(r), channel(g), channel(b)});
  }
  void reserve(std::size_t n) { reserveBacked(colours_, n); }
  std::vector<Rgb>& colours() { return colours_; }

  // One channel of a 16-bit colour in 8 bits.
  static std::uint8_t fromWord(double v) { return clampByte(v * 255.0 / 65535.0); }
  static std::uint8_t clampByte(double v) {
    if (!(v > 0)) return 0;                                      // NaN too
    return v >= 255 ? 255 : static_cast<std::uint8_t>(v + 0.5);  // rounded, halves up
  }

 private:
  std::uint8_t channel(double v) const {
    switch (range_) {
      case ColourRange::Bytes:
        return clampByte(v);
      case ColourRange::Words:
        return fromWord(v);
      case ColourRange::BytesOrWords:
        return wide_ ? fromWord(v) : clampByte(v);
      case ColourRange::UnitOrBytes:
        return wide_ ? clampByte(v) : clampByte(v * 255);
    }
    return 0;
  }
  void widen();

  ColourRange range_;
  bool wide_ = false;
  std::vector<Rgb> colours_;
};

// Coordinates far from the origin lose their millimetres in a float. A cloud
// read in double precision is moved by an offset that its first point with
// finite coordinates decides: each coordinate beyond kFar gives that axis an
// offset of the coordinate rounded to kStep (the others none), and every
// point is stored as (point - offset) in float.
class CoordinateShift {
 public:
  static constexpr double kFar = 1e5;
  static constexpr double kStep = 1000;
  // Beyond this the values are no positions a shift could help.
  static constexpr double kLargest = 1e15;

  // The offset of one axis whose first value is v.
  static double axisOffset(double v) {
    if (!(std::abs(v) > kFar && std::abs(v) < kLargest)) return 0;
    return std::round(v / kStep) * kStep;
  }

  // Takes an offset decided elsewhere (a file that gives its own).
  void fix(const Eigen::Vector3d& offset) {
    offset_ = offset;
    decided_ = true;
  }
  // The point in the cloud's frame; the first finite point decides the offset.
  void place(const double p[3], float out[3]) {
    if (!decided_ && std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]))
      fix({axisOffset(p[0]), axisOffset(p[1]), axisOffset(p[2])});
    for (int a = 0; a < 3; ++a) out[a] = static_cast<float>(p[a] - offset_[a]);
  }
  bool decided() const { return decided_; }
  const Eigen::Vector3d& offset() const { return offset_; }

 private:
  Eigen::Vector3d offset_ = Eigen::Vector3d::Zero();
  bool decided_ = false;
};

// Keeps the attributes of the points a reader keeps, in the same order: the
// reader calls the ones its file has, once for every kept point.
class AttributeLists {
 public:
  AttributeLists(bool colours, ColourRange range, bool intensities, bool normals)
      : colours_(range), hasColours_(colours), hasIntensities_(intensities), hasNormals_(normals) {
    if (normals) normals_.reset(new NormalCloud);
  }
  bool any() const { return hasColours_ || hasIntensities_ || hasNormals_; }
  // Room for n points' attributes; n must be backed by the file's size.
  // Backed at once, as the points' room is: a page fault for every 4 KiB
  // written costs more than the values.
  void reserve(std::size_t n) {
    if (hasColours_) colours_.reserve(n);
    if (hasIntensities_) reserveBacked(intensities_, n);
    if (hasNormals_) reserveBacked(normals_->points, n);
  }
  bool hasColours() const { return hasColours_; }
  bool hasIntensities() const { return hasIntensities_; }
  bool hasNormals() const { return hasNormals_; }

  void colour(double r, double g, double b) { colours_.add(r, g, b); }
  // The colours of a list of the Bytes range, for a reader that fills many
  // at once.
  std::vector<Rgb>& byteColours() { return colours_.colours(); }
  void intensity(float v) { intensities_.push_back(v); }
  void normal(float x, float y, float z) {
    pcl::Normal n;
    n.normal_x = x, n.normal_y = y, n.normal_z = z, n.curvature = 0;
    normals_->points.push_back(n);
  }
  // Takes the values of the attributes the file has: rgb[3], intensity, normal[3].
  void add(const double* rgb, double intensity, const double* normal) {
    if (hasColours_) colour(rgb[0], rgb[1], rgb[2]);
    if (hasIntensities_) this->intensity(static_cast<float>(intensity));
    if (hasNormals_)
      this->normal(static_cast<float>(normal[0]), static_cast<float>(normal[1]),
                   static_cast<float>(normal[2]));
  }

  // Moves the lists into `out`; those the file lacks stay empty.
  void moveInto(PointAttributes& out);

 private:
  ColourList colours_;
  std::vector<float> intensities_;
  NormalCloud::Ptr normals_;
  bool hasColours_, hasIntensities_, hasNormals_;
};

// Unpacks a colour that PCD and other binary formats store as the bytes of
// one 32-bit value (0x00RRGGBB, alpha in the top byte where there is one).
inline Rgb unpackRgb(std::uint32_t packed) {
  return {static_cast<std::uint8_t>(packed >> 16), static_cast<std::uint8_t>(packed >> 8),
          static_cast<std::uint8_t>(packed)};
}
inline std::uint32_t packRgb(const Rgb& c) {
  return (std::uint32_t(c.r) << 16) | (std::uint32_t(c.g) << 8) | std::uint32_t(c.b);
}

}  // namespace core::io
