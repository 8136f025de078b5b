#pragma once

#include <pcl/visualization/pcl_visualizer.h>
#include <vtkSmartPointer.h>

#include <memory>
#include <string>
#include <thread>

#include "scene_layer.h"
#include "scene_rest.h"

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
  // After the last move: prepares the parts drawn at rest off the window's
  // thread, then draws them, unless the view moved again meanwhile.
  void comeToRest();
  // Whether the reduced copies are drawn (the view moves, or has new data).
  bool moving() const { return moving_; }
  // Renders the changed scene and lets the widget repaint.
  void render();
  // Whether a frame at rest draws of large data only what can show (see
  // scene_rest.h) or all of it. On by default; off draws the plain way.
  void setRestThinned(bool thinned);
  // The points or triangles the left viewport's main layer drew last.
  vtkIdType cellsDrawn() const;

 private:
  struct Shown {
    vtkSmartPointer<vtkActor> full;
    vtkSmartPointer<vtkActor> reduced;  // null: the full one is drawn while moving too
    vtkSmartPointer<vtkActor> rest;     // null: the full one is drawn at rest
    RestView restView;                  // the view the rest part was made for
    bool restMade = false;
  };
  Shown add(const SceneLayer& layer, vtkRenderer* renderer);
  void remove(Shown& shown, vtkRenderer* renderer);
  void applyVisibility(Shown& shown, bool visible);
  void applyVisibilities();
  // Before each frame of a viewport: the rest parts for its camera and size.
  static void beforeFrame(vtkObject* caller, unsigned long, void* self, void*);
  void makeRestParts(vtkRenderer* renderer);
  static void beforePick(vtkObject*, unsigned long, void* self, void*);
  RestView restViewFor(const Shown& shown) const;
  vtkRenderer* rendererOf(const Shown& shown) const;

  QVTKOpenGLNativeWidget* widget_;
  pcl::visualization::PCLVisualizer::Ptr viewer_;
  vtkRenderer* left_ = nullptr;
  vtkRenderer* right_ = nullptr;
  Shown main_, borders_, normals_, model_;
  bool bordersShown_ = false;
  bool moving_ = false;
  bool restThinned_ = true;
  bool picking_ = false;  // a pick looks at the whole data until the next frame
  ViewMotion* motion_ = nullptr;
  // Rest parts being made off the window's thread; they are of no use once
  // the view moved again or its layers changed.
  std::thread restWorker_;
  unsigned motions_ = 0;
  unsigned restGeneration_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};
