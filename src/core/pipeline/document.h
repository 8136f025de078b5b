#pragma once

#include <memory>
#include <optional>

#include "core/cloud.h"
#include "core/geometry/point_spacing.h"
#include "core/params.h"
#include "core/pipeline/surface.h"

namespace core::pipeline {

// The values each step was last run with, offered again the next time.
struct LastParameters {
  SmoothingParams smoothing;
  TriangulationParams triangulation;
  PoissonParams poisson;
  HoleFillingParams holeFilling;
};

// What the user is working on: the current points and the previous ones
// (one step back), each with its attributes, the last surface and the points it was made from, the
// normals on display, and the values last used. Clouds are never changed in
// place: a step makes a new cloud, so a surface tells by identity whether
// the current points are still the ones it was made from. Normals belong to
// the current points: a change of points drops them.
class Document {
 public:
  Document();

  // A file's points and what it carries beside them: current and previous
  // at once, with no normals and nothing unsaved. A mesh file's own surface
  // belongs to its points and is shown; any other file has none.
  void open(Cloud::Ptr cloud, const geometry::PointSpacing& spacing, PointAttributes attributes,
            std::optional<Surface> fileSurface = std::nullopt);
  // Points made by a step: the current ones become the previous.
  void replaceCloud(Cloud::Ptr cloud, const geometry::PointSpacing& spacing,
                    PointAttributes attributes);
  // The previous points (and attributes) become current again, and stay the previous. False
  // (and nothing changes) when both are empty.
  bool back();
  // A surface made from the current points, shown from now on.
  void setSurface(Surface surface);
  // Normals of the current points, shown over them (the points are shown).
  void setNormals(NormalCloud::Ptr normals);
  // The work has been written out.
  void markSaved() { unsaved_ = false; }

  const Cloud::Ptr& cloud() const { return cloud_; }
  const Cloud::Ptr& previous() const { return previous_; }
  const geometry::PointSpacing& spacing() const { return spacing_; }
  const PointAttributes& attributes() const { return attributes_; }
  const PointAttributes& previousAttributes() const { return previousAttributes_; }
  const NormalCloud::Ptr& normals() const { return normals_; }
  bool hasSurface() const { return !surface_.mesh.polygons.empty(); }
  const Surface& surface() const { return surface_; }
  // The surface belongs to the current points.
  bool surfaceMatchesCloud() const { return hasSurface() && surfaceSource_ == cloud_; }
  // What the view shows and a save writes: the surface while it is shown
  // and belongs to the current points, else the points. Any change of
  // points, and showing normals, shows the points.
  bool showsSurface() const { return surfaceShown_ && surfaceMatchesCloud(); }
  // A smoothing or a surface made since the last open or save.
  bool unsaved() const { return unsaved_; }
  LastParameters& parameters() { return parameters_; }
  const LastParameters& parameters() const { return parameters_; }

 private:
  Cloud::Ptr cloud_;
  Cloud::Ptr previous_;
  geometry::PointSpacing spacing_;
  geometry::PointSpacing previousSpacing_;
  PointAttributes attributes_;
  PointAttributes previousAttributes_;
  Surface surface_;
  Cloud::ConstPtr surfaceSource_;
  NormalCloud::Ptr normals_;
  bool unsaved_ = false;
  bool surfaceShown_ = false;
  LastParameters parameters_;
};

}  // namespace core::pipeline
