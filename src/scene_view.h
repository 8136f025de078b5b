#pragma once

#include <pcl/visualization/pcl_visualizer.h>
#include <vtkSmartPointer.h>

#include <string>
#include <vector>

#include "core/cloud.h"
#include "core/surface/mesh_borders.h"

class QVTKOpenGLNativeWidget;
class vtkPolyData;

// The 3D view: on the left the current points or surface, on the right the
// model of the opened file, each in a viewport of its own. Draws what it is
// given; the document decides what that is.
class SceneView {
 public:
  explicit SceneView(QVTKOpenGLNativeWidget* widget);

  // The points, coloured by height, with the camera fitted to them.
  void showCloud(const core::Cloud& cloud);
  // The points with a normal drawn at every tenth, `length` long.
  void showCloudWithNormals(const core::Cloud::ConstPtr& cloud,
                            const core::NormalCloud::ConstPtr& normals, double length);
  // A surface, smoothly lit, with its border edges over it when shown.
  void showSurface(const pcl::PolygonMesh& mesh, const std::vector<core::surface::Edge>& borders,
                   bool bordersShown);
  // The border edges of the surface on display, drawn or taken away.
  void showBorders(const pcl::PolygonMesh& mesh, const std::vector<core::surface::Edge>& borders,
                   bool shown);
  // The right viewport: the opened file's model, or nothing.
  void showModel(const pcl::PolygonMesh& model);
  void showModel(vtkSmartPointer<vtkPolyData> model);
  void clearModel();
  // Renders the changed scene and lets the widget repaint.
  void render();

  // The surface of a PLY file, read in full, or nothing when its faces refer
  // to vertices the file does not have (drawing those would read out of
  // bounds). Safe to call off the GUI thread.
  static vtkSmartPointer<vtkPolyData> readPlyModel(const std::string& path);

 private:
  void clearLeft();
  void addShadedCloud(const core::Cloud& cloud);
  void thinWhileTurning(const std::string& id);
  void lightWithNormals(const std::string& id);

  QVTKOpenGLNativeWidget* widget_;
  pcl::visualization::PCLVisualizer::Ptr viewer_;
  int left_ = 0;
  int right_ = 0;
};
