#include "scene_view.h"

#include <QVTKOpenGLNativeWidget.h>
#include <vtkActor.h>
#include <vtkCellArray.h>
#include <vtkCellArrayIterator.h>
#include <vtkCommand.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkPLYReader.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>
#include <vtkRendererCollection.h>

#include "view_motion.h"

namespace {

vtkRenderer* rendererAt(pcl::visualization::PCLVisualizer& viewer, int viewport) {
  vtkRendererCollection* renderers = viewer.getRendererCollection();
  return vtkRenderer::SafeDownCast(renderers->GetItemAsObject(viewport));
}

vtkSmartPointer<vtkActor> actorFor(vtkPolyData* data, const SceneLayer& layer) {
  auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
  mapper->SetInputData(data);
  // The data never changes once drawn: no pipeline to check each frame.
  mapper->StaticOn();
  auto actor = vtkSmartPointer<vtkActor>::New();
  actor->SetMapper(mapper);
  if (layer.lit) actor->GetProperty()->SetInterpolationToGouraud();
  return actor;
}

}  // namespace

SceneView::SceneView(QVTKOpenGLNativeWidget* widget) : widget_(widget) {
  auto renderer = vtkSmartPointer<vtkRenderer>::New();
  auto window = vtkSmartPointer<vtkGenericOpenGLRenderWindow>::New();
  window->AddRenderer(renderer);
  viewer_.reset(new pcl::visualization::PCLVisualizer(renderer, window, "viewer", false));
  widget_->setRenderWindow(viewer_->getRenderWindow());
  viewer_->setupInteractor(widget_->interactor(), widget_->renderWindow());
  // The visualizer's repeating timer redraws the whole scene twice every few
  // seconds, for a main loop this window does not run; on a large cloud each
  // of those frames would stall the window.
  widget_->interactor()->RemoveObservers(vtkCommand::TimerEvent);

  int left = 0, right = 0;
  viewer_->createViewPort(0.0, 0.0, 0.5, 1.0, left);
  viewer_->setBackgroundColor(0.0, 0.0, 0.0, left);
  viewer_->addText("Point Cloud Model", 10, 10, "v1 text", left);
  viewer_->createViewPort(0.5, 0.0, 1.0, 1.0, right);
  viewer_->setBackgroundColor(0.1, 0.1, 0.1, right);
  viewer_->addText("3D Model", 10, 10, "v2 text", right);
  left_ = rendererAt(*viewer_, left);
  right_ = rendererAt(*viewer_, right);
  motion_ = new ViewMotion(widget_, [this](bool moving) { setMoving(moving); });
  widget_->update();
}

SceneView::~SceneView() = default;  // the motion belongs to the widget

// The widget only shows what the render window last drew: render the changed
// scene, then let the widget repaint.
void SceneView::render() {
  widget_->renderWindow()->Render();
  widget_->update();
}

SceneView::Shown SceneView::add(const SceneLayer& layer, vtkRenderer* renderer) {
  Shown shown;
  if (layer.empty()) return shown;
  shown.full = actorFor(layer.full, layer);
  renderer->AddActor(shown.full);
  if (layer.reduced) {
    shown.reduced = actorFor(layer.reduced, layer);
    renderer->AddActor(shown.reduced);
  }
  return shown;
}

void SceneView::remove(Shown& shown, vtkRenderer* renderer) {
  if (shown.full) renderer->RemoveActor(shown.full);
  if (shown.reduced) renderer->RemoveActor(shown.reduced);
  shown = Shown();
}

void SceneView::applyVisibility(Shown& shown, bool visible) {
  if (!shown.full) return;
  const bool reducedDrawn = moving_ && shown.reduced;
  shown.full->SetVisibility(visible && !reducedDrawn);
  if (shown.reduced) shown.reduced->SetVisibility(visible && reducedDrawn);
}

void SceneView::setMoving(bool moving) {
  moving_ = moving;
  applyVisibility(main_, true);
  applyVisibility(normals_, true);
  applyVisibility(borders_, bordersShown_);
  applyVisibility(model_, true);
}

void SceneView::showLeft(const SceneLayers& layers, bool bordersShown) {
  remove(main_, left_);
  remove(borders_, left_);
  remove(normals_, left_);
  main_ = add(layers.main, left_);
  borders_ = add(layers.borders, left_);
  normals_ = add(layers.normals, left_);
  if (normals_.full) {
    for (vtkActor* actor : {normals_.full.Get(), normals_.reduced.Get()})
      if (actor) actor->GetProperty()->SetColor(1.0, 0.55, 0.1);
  }
  for (vtkActor* actor : {borders_.full.Get(), borders_.reduced.Get()})
    if (actor) {
      actor->GetProperty()->SetColor(1.0, 0.1, 0.6);
      actor->GetProperty()->SetLineWidth(3.0);
    }
  bordersShown_ = bordersShown;
  // The first full frame of large data also hands its arrays to OpenGL:
  // the reduced copy is drawn first, the full data a moment later.
  if (main_.reduced)
    motion_->drawReducedFirst();
  else
    setMoving(moving_);
  viewer_->resetCamera();
  render();
}

void SceneView::setBordersShown(bool shown) {
  bordersShown_ = shown;
  applyVisibility(borders_, bordersShown_);
}

void SceneView::clearModel() {
  remove(model_, right_);
}

void SceneView::showModel(const SceneLayer& model) {
  clearModel();
  model_ = add(model, right_);
  applyVisibility(model_, true);
}

vtkSmartPointer<vtkPolyData> SceneView::readPlyModel(const std::string& path) {
  auto reader = vtkSmartPointer<vtkPLYReader>::New();
  reader->SetFileName(path.c_str());
  reader->Update();
  vtkSmartPointer<vtkPolyData> model = reader->GetOutput();
  const vtkIdType points = model->GetNumberOfPoints();
  vtkCellArray* cells[] = {model->GetPolys(), model->GetStrips(), model->GetLines(),
                           model->GetVerts()};
  for (vtkCellArray* array : cells) {
    if (!array) continue;
    auto ids = vtk::TakeSmartPointer(array->NewIterator());
    for (ids->GoToFirstCell(); !ids->IsDoneWithTraversal(); ids->GoToNextCell()) {
      vtkIdType size;
      const vtkIdType* cell;
      ids->GetCurrentCell(size, cell);
      for (vtkIdType i = 0; i < size; ++i)
        if (cell[i] < 0 || cell[i] >= points) return nullptr;
    }
  }
  return model;
}
