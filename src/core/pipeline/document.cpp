/*
 * Keeps the current points, the ones before them and the last surface in step with one another.
 * Clouds are swapped as shared pointers, so stepping back copies no points. A step that changes
 * the points hides the surface without discarding it; going back to the points it was made from
 * makes it match again, but leaves it hidden.
 */
#include "core/pipeline/document.h"

namespace core::pipeline {

Document::Document() : cloud_(new Cloud), previous_(cloud_), normals_(new NormalCloud) {}

void Document::open(Cloud::Ptr cloud, const geometry::PointSpacing& spacing,
                    PointAttributes attributes, std::optional<Surface> fileSurface) {
  cloud_ = previous_ = std::move(cloud);
  spacing_ = previousSpacing_ = spacing;
  attributes_ = previousAttributes_ = std::move(attributes);
  surface_ = fileSurface ? std::move(*fileSurface) : Surface();
  surfaceSource_.reset();
  // Moving the surface out leaves the optional itself engaged, so this test and the next line
  // still see it.
  if (fileSurface) surfaceSource_ = cloud_;
  surfaceShown_ = fileSurface.has_value();
  normals_.reset(new NormalCloud);
  unsaved_ = false;
}

void Document::replaceCloud(Cloud::Ptr cloud, const geometry::PointSpacing& spacing,
                            PointAttributes attributes) {
  previous_ = cloud_;
  previousSpacing_ = spacing_;
  previousAttributes_ = std::move(attributes_);
  cloud_ = std::move(cloud);
  spacing_ = spacing;
  attributes_ = std::move(attributes);
  normals_.reset(new NormalCloud);
  surfaceShown_ = false;
  unsaved_ = true;
}

bool Document::back() {
  if (cloud_->points.empty() && previous_->points.empty()) return false;
  cloud_ = previous_;
  spacing_ = previousSpacing_;
  attributes_ = previousAttributes_;
  normals_.reset(new NormalCloud);
  surfaceShown_ = false;
  return true;
}

void Document::setSurface(Surface surface) {
  surface_ = std::move(surface);
  surfaceSource_ = cloud_;
  surfaceShown_ = true;
  unsaved_ = true;
}

void Document::setNormals(NormalCloud::Ptr normals) {
  normals_ = std::move(normals);
  surfaceShown_ = false;
}

}  // namespace core::pipeline
