#include "scene_view.h"

#include <QVTKOpenGLNativeWidget.h>
#include <pcl/common/common.h>
#include <vtkCellArray.h>
#include <vtkCellArrayIterator.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkLODActor.h>
#include <vtkPLYReader.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkPolyDataNormals.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>

#include <algorithm>

namespace {
constexpr int kPointsWhileTurning = 40000;
}

SceneView::SceneView(QVTKOpenGLNativeWidget* widget) : widget_(widget) {
  auto renderer = vtkSmartPointer<vtkRenderer>::New();
  auto window = vtkSmartPointer<vtkGenericOpenGLRenderWindow>::New();
  window->AddRenderer(renderer);
  viewer_.reset(new pcl::visualization::PCLVisualizer(renderer, window, "viewer", false));
  widget_->setRenderWindow(viewer_->getRenderWindow());
  viewer_->setupInteractor(widget_->interactor(), widget_->renderWindow());

  viewer_->createViewPort(0.0, 0.0, 0.5, 1.0, left_);
  viewer_->setBackgroundColor(0.0, 0.0, 0.0, left_);
  viewer_->addText("Point Cloud Model", 10, 10, "v1 text", left_);
  viewer_->createViewPort(0.5, 0.0, 1.0, 1.0, right_);
  viewer_->setBackgroundColor(0.1, 0.1, 0.1, right_);
  viewer_->addText("3D Model", 10, 10, "v2 text", right_);
  widget_->update();
}

// The widget only shows what the render window last drew: render the changed
// scene, then let the widget repaint.
void SceneView::render() {
  widget_->renderWindow()->Render();
  widget_->update();
}

void SceneView::clearLeft() {
  viewer_->removePointCloud("cloud", left_);
  viewer_->removePolygonMesh("cloud", left_);
  viewer_->removePointCloud("normals", left_);
  viewer_->removeShape("borders", left_);
}

void SceneView::showCloud(const core::Cloud& cloud) {
  clearLeft();
  addShadedCloud(cloud);
  viewer_->resetCamera();
  render();
}

void SceneView::showCloudWithNormals(const core::Cloud::ConstPtr& cloud,
                                     const core::NormalCloud::ConstPtr& normals, double length) {
  clearLeft();
  addShadedCloud(*cloud);
  viewer_->setPointCloudRenderingProperties(pcl::visualization::PCL_VISUALIZER_POINT_SIZE, 1.0,
                                            "cloud", left_);
  viewer_->addPointCloudNormals<pcl::PointXYZ, pcl::Normal>(cloud, normals, 10, length, "normals",
                                                            left_);
  viewer_->setPointCloudRenderingProperties(pcl::visualization::PCL_VISUALIZER_COLOR, 1.0, 0.55,
                                            0.1, "normals", left_);
  viewer_->resetCamera();
  render();
}

void SceneView::showSurface(const pcl::PolygonMesh& mesh,
                            const std::vector<core::surface::Edge>& borders, bool bordersShown) {
  clearLeft();
  viewer_->addPolygonMesh(mesh, "cloud", left_);
  lightWithNormals("cloud");
  if (bordersShown) showBorders(mesh, borders, true);
  viewer_->resetCamera();
  render();
}

// The border edges as lines over the surface, in a colour that stands out.
void SceneView::showBorders(const pcl::PolygonMesh& mesh,
                            const std::vector<core::surface::Edge>& borders, bool shown) {
  viewer_->removeShape("borders", left_);
  if (!shown || borders.empty() || mesh.polygons.empty()) return;
  pcl::PointCloud<pcl::PointXYZ> vertices;
  pcl::fromPCLPointCloud2(mesh.cloud, vertices);
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetNumberOfPoints(static_cast<vtkIdType>(vertices.size()));
  for (std::size_t i = 0; i < vertices.size(); ++i)
    points->SetPoint(static_cast<vtkIdType>(i), vertices[i].x, vertices[i].y, vertices[i].z);
  auto lines = vtkSmartPointer<vtkCellArray>::New();
  for (const core::surface::Edge& edge : borders) {
    if (edge[1] >= vertices.size()) continue;
    const vtkIdType ends[2] = {edge[0], edge[1]};
    lines->InsertNextCell(2, ends);
  }
  auto data = vtkSmartPointer<vtkPolyData>::New();
  data->SetPoints(points);
  data->SetLines(lines);
  viewer_->addModelFromPolyData(data, "borders", left_);
  viewer_->setShapeRenderingProperties(pcl::visualization::PCL_VISUALIZER_COLOR, 1.0, 0.1, 0.6,
                                       "borders", left_);
  viewer_->setShapeRenderingProperties(pcl::visualization::PCL_VISUALIZER_LINE_WIDTH, 3.0,
                                       "borders", left_);
}

void SceneView::clearModel() {
  viewer_->removeShape("model", right_);
  viewer_->removePolygonMesh("model", right_);
}

void SceneView::showModel(const pcl::PolygonMesh& model) {
  clearModel();
  viewer_->addPolygonMesh(model, "model", right_);
}

void SceneView::showModel(vtkSmartPointer<vtkPolyData> model) {
  clearModel();
  viewer_->addModelFromPolyData(model, "model", right_);
}

// Smooth shading from vertex normals, so that the form of a surface shows;
// the visualizer draws its faces flat.
void SceneView::lightWithNormals(const std::string& id) {
  auto actors = viewer_->getCloudActorMap();
  const auto found = actors->find(id);
  if (found == actors->end()) return;
  vtkActor* actor = found->second.actor;
  auto* mapper = vtkPolyDataMapper::SafeDownCast(actor->GetMapper());
  vtkPolyData* surface = mapper ? vtkPolyData::SafeDownCast(mapper->GetInput()) : nullptr;
  if (!surface || surface->GetNumberOfPolys() == 0) return;
  auto normals = vtkSmartPointer<vtkPolyDataNormals>::New();
  normals->SetInputData(surface);
  normals->SplittingOff();
  normals->ConsistencyOn();
  normals->Update();
  mapper->SetInputData(normals->GetOutput());
  actor->GetProperty()->SetInterpolationToGouraud();
}

// Points coloured by height, from a dim blue below to a warm light colour
// above, so that the form of a cloud shows without any lighting.
void SceneView::addShadedCloud(const core::Cloud& cloud) {
  pcl::PointCloud<pcl::PointXYZRGB>::Ptr shaded(new pcl::PointCloud<pcl::PointXYZRGB>);
  shaded->points.resize(cloud.points.size());
  shaded->width = static_cast<std::uint32_t>(cloud.points.size());
  shaded->height = 1;
  float low = 0, high = 0;
  if (!cloud.points.empty()) {
    pcl::PointXYZ min, max;
    pcl::getMinMax3D(cloud, min, max);
    low = min.z;
    high = max.z;
  }
  const float span = high > low ? high - low : 1.0f;
  for (std::size_t i = 0; i < cloud.points.size(); ++i) {
    const pcl::PointXYZ& p = cloud.points[i];
    pcl::PointXYZRGB& q = shaded->points[i];
    q.x = p.x;
    q.y = p.y;
    q.z = p.z;
    const float t = (p.z - low) / span;
    q.r = static_cast<std::uint8_t>(60 + 195 * t);
    q.g = static_cast<std::uint8_t>(100 + 145 * t);
    q.b = static_cast<std::uint8_t>(190 + 10 * t);
  }
  pcl::visualization::PointCloudColorHandlerRGBField<pcl::PointXYZRGB> colours(shaded);
  viewer_->addPointCloud<pcl::PointXYZRGB>(shaded, colours, "cloud", left_);
  thinWhileTurning("cloud");
}

// While the view is being turned and a full frame would take too long, the
// visualizer's actor draws a random subset of the points; a fixed number of
// them keeps a large cloud turning smoothly under software rendering, and
// still shows its shape. At rest every point is drawn.
void SceneView::thinWhileTurning(const std::string& id) {
  auto actors = viewer_->getCloudActorMap();
  const auto found = actors->find(id);
  if (found == actors->end()) return;
  if (auto* lod = vtkLODActor::SafeDownCast(found->second.actor))
    lod->SetNumberOfCloudPoints(
        std::max(1, std::min(lod->GetNumberOfCloudPoints(), kPointsWhileTurning)));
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
