/*
 * Keeps the per-point lists of a cloud in step with its points when a step makes points from
 * others. The target is first sized with attributesResized, then blendAttributes fills single
 * points in it by index, without growing a list or checking a bound. Both go by the lists the
 * source has, so an attribute it lacks stays absent.
 */
#include "core/attribute_lists.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/error.h"

namespace core {

void requireAttributesMatch(const PointAttributes& attributes, std::size_t points,
                            const char* what) {
  auto check = [&](std::size_t size, const char* list) {
    if (size == 0 || size == points) return;
    throw Error(Error::Kind::Parameter, std::string("The ") + list + " of the points (" +
                                            std::to_string(size) + ") do not match the " +
                                            std::to_string(points) + " points; " + what +
                                            " cannot carry them.");
  };
  check(attributes.colours.size(), "colours");
  check(attributes.intensities.size(), "intensities");
  check(attributes.normals ? attributes.normals->size() : 0, "normals");
  check(attributes.scanOfPoint.size(), "scan numbers");
}

PointAttributes attributesResized(const PointAttributes& from, std::size_t count) {
  PointAttributes to;
  to.scanners = from.scanners;
  to.offset = from.offset;
  auto grow = [&](const auto& list, auto& into) {
    if (list.empty()) return;
    into.reserve(count);
    // With 5 entries, a count of 3 copies the first 3; a count of 8 copies all 5 and the resize
    // adds 3 zeros.
    into.assign(list.begin(),
                list.begin() + static_cast<std::ptrdiff_t>(std::min(count, list.size())));
    into.resize(count);
  };
  grow(from.colours, to.colours);
  grow(from.intensities, to.intensities);
  grow(from.scanOfPoint, to.scanOfPoint);
  if (from.hasNormals()) {
    to.normals.reset(new NormalCloud);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    grow(from.normals->points, to.normals->points);
    // NaN marks the added normals as unknown; after a cut the loop does not run.
    for (std::size_t i = from.normals->size(); i < count; ++i)
      to.normals->points[i] = pcl::Normal(nan, nan, nan);
    to.normals->width = static_cast<std::uint32_t>(count);
    to.normals->height = 1;
  }
  return to;
}

void blendAttributes(const PointAttributes& from, const std::uint32_t* sources,
                     const float* weights, std::size_t count, PointAttributes& to, std::size_t at) {
  double total = 0;
  std::size_t heaviest = 0;
  for (std::size_t j = 0; j < count; ++j) {
    total += weights[j];
    // Of equal weights the first stays the heaviest.
    if (weights[j] > weights[heaviest]) heaviest = j;
  }
  // Without a positive total there is nothing to divide by, and point `at` keeps its values. The
  // negated test also catches a NaN total.
  if (count == 0 || !(total > 0)) return;
  if (from.hasColours()) {
    double rgb[3] = {0, 0, 0};
    for (std::size_t j = 0; j < count; ++j) {
      const Rgb& c = from.colours[sources[j]];
      rgb[0] += weights[j] * c.r;
      rgb[1] += weights[j] * c.g;
      rgb[2] += weights[j] * c.b;
    }
    // Reds 10 and 20 with weights 1 and 3 give 70 / 4 = 17.5, stored as 18.
    auto channel = [&](double v) {
      return static_cast<std::uint8_t>(std::min(255.0, std::max(0.0, std::round(v / total))));
    };
    to.colours[at] = Rgb{channel(rgb[0]), channel(rgb[1]), channel(rgb[2])};
  }
  if (from.hasIntensities()) {
    double sum = 0;
    for (std::size_t j = 0; j < count; ++j) sum += weights[j] * from.intensities[sources[j]];
    to.intensities[at] = static_cast<float>(sum / total);
  }
  if (from.hasNormals()) {
    Eigen::Vector3f sum = Eigen::Vector3f::Zero();
    for (std::size_t j = 0; j < count; ++j) {
      const Eigen::Vector3f n = from.normals->points[sources[j]].getNormalVector3fMap();
      // One NaN normal would turn the whole sum into NaN. If all are left out, the length is 0 and
      // the heaviest source's normal is copied as it is.
      if (n.allFinite()) sum += weights[j] * n;
    }
    // Opposite normals may cancel out: the heaviest source's then.
    const float length = sum.norm();
    to.normals->points[at].getNormalVector3fMap() =
        length > 0
            ? Eigen::Vector3f(sum / length)
            : Eigen::Vector3f(from.normals->points[sources[heaviest]].getNormalVector3fMap());
  }
  // A scan number is a label and has no mean.
  if (!from.scanOfPoint.empty()) to.scanOfPoint[at] = from.scanOfPoint[sources[heaviest]];
}

}  // namespace core
