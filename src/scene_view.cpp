#include "scene_view.h"

#include <QVTKOpenGLNativeWidget.h>
#include <vtkAbstractPicker.h>
#include <vtkActor.h>
#include <vtkCallbackCommand.h>
#include <vtkCommand.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkObjectFactory.h>
#include <vtkOpenGLActor.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkRendererCollection.h>

#include <QApplication>

#include "view_motion.h"

namespace {

vtkRenderer* rendererAt(pcl::visualization::PCLVisualizer& viewer, int viewport) {
  vtkRendererCollection* renderers = viewer.getRendererCollection();
  return vtkRenderer::SafeDownCast(renderers->GetItemAsObject(viewport));
}

// Draws the part of the data that shows at rest, but has the bounds of the
// whole: fitting the camera and its clipping range must not depend on the
// part drawn.
class RestActor : public vtkOpenGLActor {
 public:
  static RestActor* New();
  vtkTypeMacro(RestActor, vtkOpenGLActor);
  using vtkOpenGLActor::GetBounds;
  double* GetBounds() override { return whole_->GetBounds(); }
  void setWhole(vtkActor* whole) { whole_ = whole; }

 private:
  vtkSmartPointer<vtkActor> whole_;
};
vtkStandardNewMacro(RestActor);

vtkPolyData* inputOf(vtkActor* actor) {
  return static_cast<vtkPolyDataMapper*>(actor->GetMapper())->GetInput();
}

void setUp(vtkActor* actor, vtkPolyData* data) {
  auto mapper = vtkSmartPointer<vtkPolyDataMapper>::New();
  mapper->SetInputData(data);
  // The data never changes once drawn: no pipeline to check each frame.
  mapper->StaticOn();
  actor->SetMapper(mapper);
}

vtkSmartPointer<vtkActor> actorFor(vtkPolyData* data, const SceneLayer& layer) {
  auto actor = vtkSmartPointer<vtkActor>::New();
  setUp(actor, data);
  if (layer.lit) actor->GetProperty()->SetInterpolationToGouraud();
  actor->GetProperty()->SetPointSize(layer.pointSize);
  return actor;
}

}  // namespace

SceneView::SceneView(QVTKOpenGLNativeWidget* widget) : widget_(widget) {
  auto renderer = vtkSmartPointer<vtkRenderer>::New();
  auto window = vtkSmartPointer<vtkGenericOpenGLRenderWindow>::New();
  // Eight samples a pixel by default: under software OpenGL that multiplies
  // the cost of every frame, for edges that points and a lit surface hardly
  // need smoothed.
  window->SetMultiSamples(0);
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
  auto before = vtkSmartPointer<vtkCallbackCommand>::New();
  before->SetCallback(&SceneView::beforeFrame);
  before->SetClientData(this);
  left_->AddObserver(vtkCommand::StartEvent, before);
  right_->AddObserver(vtkCommand::StartEvent, before);
  // Picks find points and cells of the whole data, as they always did.
  auto pick = vtkSmartPointer<vtkCallbackCommand>::New();
  pick->SetCallback(&SceneView::beforePick);
  pick->SetClientData(this);
  vtkRenderWindowInteractor* interactor = widget_->interactor();
  interactor->AddObserver(vtkCommand::StartPickEvent, pick);
  if (interactor->GetPicker())
    interactor->GetPicker()->AddObserver(vtkCommand::StartPickEvent, pick);
  motion_ = new ViewMotion(widget_, [this](bool moving) {
    if (moving)
      setMoving(true);
    else
      comeToRest();
  });
  widget_->update();
}

// The motion belongs to the widget.
SceneView::~SceneView() {
  if (restWorker_.joinable()) restWorker_.join();
}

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
    // Data too large to draw while moving is thinned at rest too.
    if (restPartApplies(layer.full)) {
      auto rest = vtkSmartPointer<RestActor>::New();
      rest->setWhole(shown.full);
      setUp(rest, vtkSmartPointer<vtkPolyData>::New());
      rest->SetProperty(shown.full->GetProperty());
      rest->SetVisibility(false);
      renderer->AddActor(rest);
      shown.rest = rest;
    }
  }
  return shown;
}

void SceneView::remove(Shown& shown, vtkRenderer* renderer) {
  ++restGeneration_;  // parts being made for it are of no use
  if (shown.full) renderer->RemoveActor(shown.full);
  if (shown.reduced) renderer->RemoveActor(shown.reduced);
  if (shown.rest) renderer->RemoveActor(shown.rest);
  shown = Shown();
}

void SceneView::applyVisibility(Shown& shown, bool visible) {
  if (!shown.full) return;
  const bool reducedDrawn = moving_ && shown.reduced;
  const bool restDrawn = !moving_ && shown.rest && restThinned_ && !picking_;
  shown.full->SetVisibility(visible && !reducedDrawn && !restDrawn);
  if (shown.reduced) shown.reduced->SetVisibility(visible && reducedDrawn);
  if (shown.rest) shown.rest->SetVisibility(visible && restDrawn);
}

void SceneView::applyVisibilities() {
  applyVisibility(main_, true);
  applyVisibility(normals_, true);
  applyVisibility(borders_, bordersShown_);
  applyVisibility(model_, true);
}

void SceneView::setRestThinned(bool thinned) {
  restThinned_ = thinned;
  applyVisibilities();
}

void SceneView::beforePick(vtkObject*, unsigned long, void* self, void*) {
  auto* view = static_cast<SceneView*>(self);
  view->picking_ = true;
  view->applyVisibilities();
}

void SceneView::beforeFrame(vtkObject* caller, unsigned long, void* self, void*) {
  static_cast<SceneView*>(self)->makeRestParts(static_cast<vtkRenderer*>(caller));
}

// Made when the frame is drawn, not when the view comes to rest: whatever
// changed the camera or the size of the viewport (a key, a resize, fitting
// the camera), the part drawn is that of this frame.
void SceneView::makeRestParts(vtkRenderer* renderer) {
  if (picking_) {
    picking_ = false;
    applyVisibilities();
  }
  if (moving_ || !restThinned_) return;
  for (Shown* shown : {&main_, &normals_, &borders_, &model_}) {
    if (!shown->rest || !shown->rest->GetVisibility() || renderer != rendererOf(*shown)) continue;
    const RestView view = restViewFor(*shown);
    if (shown->restMade && shown->restView == view) continue;
    shown->restView = view;
    shown->restMade = true;
    vtkPolyData* whole = inputOf(shown->full);
    // A surface from a file is drawn on both sides, in the same view.
    vtkPolyData* part = nullptr;
    for (const Shown* other : {&main_, &model_})
      if (other != shown && other->rest && other->restMade && other->restView == view &&
          inputOf(other->full) == whole)
        part = inputOf(other->rest);
    static_cast<vtkPolyDataMapper*>(shown->rest->GetMapper())
        ->SetInputData(part ? vtkSmartPointer<vtkPolyData>(part) : restPart(whole, view));
  }
}

vtkRenderer* SceneView::rendererOf(const Shown& shown) const {
  return &shown == &model_ ? right_ : left_;
}

RestView SceneView::restViewFor(const Shown& shown) const {
  return restViewOf(rendererOf(shown), shown.full,
                    static_cast<float>(shown.full->GetProperty()->GetPointSize()));
}

void SceneView::comeToRest() {
  const unsigned generation = restGeneration_, motions = motions_;
  struct Job {
    Shown* shown;
    vtkSmartPointer<vtkPolyData> whole;
    RestView view;
    vtkSmartPointer<vtkPolyData> part;
  };
  std::vector<Job> jobs;
  if (restThinned_)
    for (Shown* shown : {&main_, &normals_, &borders_, &model_}) {
      if (!shown->rest) continue;
      const RestView view = restViewFor(*shown);
      if (!shown->restMade || shown->restView != view)
        jobs.push_back({shown, inputOf(shown->full), view, nullptr});
    }
  if (jobs.empty()) {
    setMoving(false);
    render();
    return;
  }
  // The previous worker has long finished: it started a rest ago.
  if (restWorker_.joinable()) restWorker_.join();
  restWorker_ = std::thread([this, jobs, generation, motions,
                             alive = std::weak_ptr<int>(alive_)]() mutable {
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      for (std::size_t k = 0; k < j && !jobs[j].part; ++k)
        if (jobs[k].whole == jobs[j].whole && jobs[k].view == jobs[j].view)
          jobs[j].part = jobs[k].part;
      if (!jobs[j].part) jobs[j].part = restPart(jobs[j].whole, jobs[j].view);
    }
    QMetaObject::invokeMethod(
        qApp,
        [this, jobs = std::move(jobs), generation, motions, alive] {
          // Moved again: the next rest comes. New data: its parts are made.
          if (alive.expired() || motions != motions_) return;
          if (generation != restGeneration_) return comeToRest();
          for (const Job& job : jobs)
            // A camera changed since by other means gets its part with the frame.
            if (job.part && restViewFor(*job.shown) == job.view) {
              job.shown->restView = job.view;
              job.shown->restMade = true;
              static_cast<vtkPolyDataMapper*>(job.shown->rest->GetMapper())->SetInputData(job.part);
            }
          setMoving(false);
          render();
        },
        Qt::QueuedConnection);
  });
}

void SceneView::setMoving(bool moving) {
  if (moving) ++motions_;
  moving_ = moving;
  applyVisibilities();
}

vtkIdType SceneView::cellsDrawn() const {
  for (const vtkSmartPointer<vtkActor>& actor : {main_.full, main_.reduced, main_.rest})
    if (actor && actor->GetVisibility()) return inputOf(actor)->GetNumberOfCells();
  return 0;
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
