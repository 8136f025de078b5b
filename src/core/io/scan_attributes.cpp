#include "core/io/scan_attributes.h"

namespace core::io {

void ColourList::widen() {
  // Every value so far was within the narrow range, so its 8 bits say
  // exactly what it was.
  for (Rgb& c : colours_) {
    for (std::uint8_t* v : {&c.r, &c.g, &c.b}) {
      if (range_ == ColourRange::BytesOrWords)
        *v = fromWord(*v);  // a 16-bit value of at most 255
      else
        *v = *v >= 128 ? 1 : 0;  // v*255 rounded is 128 or more exactly when v rounds to 1
    }
  }
  wide_ = true;
}

void AttributeLists::moveInto(PointAttributes& out) {
  if (hasColours_) out.colours = std::move(colours_.colours());
  if (hasIntensities_) out.intensities = std::move(intensities_);
  if (hasNormals_) {
    normals_->width = static_cast<std::uint32_t>(normals_->points.size());
    normals_->height = 1;
    out.normals = normals_;
  }
}

}  // namespace core::io
