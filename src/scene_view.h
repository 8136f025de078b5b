#pragma once

#include <pcl/visualization/pcl_visualizer.h>
#include <vtkSmartPointer.h>

#include <string>

#include "scene_layer.h"

class QVTKOpenGLNativeWidget;
class vtkActor;
class vtkPolyData;
class vtkRenderer;
class ViewMotion;

// The 3D view: on the left the current points or surface, on the right the
// model of the opened file, each in a viewport of its own. Draws layers made
// off the GUI thread (see scene_layer.h); the document decides what they
// are. While the view moves, each layer draws its reduced copy; at rest,
// the full one.
class SceneView {
 public:
  explicit SceneView(QVTKOpenGLNativeWidget* widget);
  ~SceneView();

  // The left viewport: points or a surface, with a surface's borders (drawn
  // when bordersShown) and normals over points, the camera fitted to them.
  void showLeft(const SceneLayers& layers, bool bordersShown);
  // The border edges of the surface on display, drawn or taken away.
  void setBordersShown(bool shown);
  // The right viewport: the opened file's model, or nothing.
  void showModel(const SceneLayer& model);
  void clearModel();
  // Draws the reduced copies (moving) or the full data (at rest).
  void setMoving(bool moving);
  bool moving() const { return moving_; }
  // Renders the changed scene and lets the widget repaint.
  void render();

  // The surface of a PLY file, read in full, or nothing when its faces refer
  // to vertices the file does not have (drawing those would read out of
  // bounds). Safe to call off the GUI thread.
  static vtkSmartPointer<vtkPolyData> readPlyModel(const std::string& path);

 private:
  struct Shown {
    vtkSmartPointer<vtkActor> full;
    vtkSmartPointer<vtkActor> reduced;  // null: the full one is drawn while moving too
  };
  Shown add(const SceneLayer& layer, vtkRenderer* renderer);
  void remove(Shown& shown, vtkRenderer* renderer);
  void applyVisibility(Shown& shown, bool visible);

  QVTKOpenGLNativeWidget* widget_;
  pcl::visualization::PCLVisualizer::Ptr viewer_;
  vtkRenderer* left_ = nullptr;
  vtkRenderer* right_ = nullptr;
  Shown main_, borders_, normals_, model_;
  bool bordersShown_ = false;
  bool moving_ = false;
  ViewMotion* motion_ = nullptr;
};
