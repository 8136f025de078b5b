// What the view draws of large data at rest: only what can show, yet the
// same picture as the whole data drawn the plain way by VTK, read back from
// a real render window. Every point and vertex has a colour of its own, so
// that a wrong point in front shows as a wrong pixel.
#include <QVTKOpenGLNativeWidget.h>
#include <gtest/gtest.h>
#include <pcl/conversions.h>
#include <vtkActor.h>
#include <vtkCamera.h>
#include <vtkImageData.h>
#include <vtkPointData.h>
#include <vtkPointPicker.h>
#include <vtkPolyDataMapper.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkRendererCollection.h>
#include <vtkUnsignedCharArray.h>
#include <vtkWindowToImageFilter.h>

#include <QTest>
#include <cmath>
#include <cstdio>
#include <random>

#include "core/io/file_formats.h"
#include "gui_support.h"
#include "scene_layer.h"
#include "scene_rest.h"
#include "support/fixtures.h"

namespace {

core::Rgb randomColour(std::mt19937& random) {
  std::uniform_int_distribution<int> level(30, 255);
  return {static_cast<std::uint8_t>(level(random)), static_cast<std::uint8_t>(level(random)),
          static_cast<std::uint8_t>(level(random))};
}

struct Coloured {
  core::Cloud cloud;
  core::PointAttributes attributes;
  std::vector<pcl::Vertices> triangles;  // none: points alone
};

// Points on a unit sphere and on a plane through it, so that some hide
// others, in random colours.
Coloured cloudOf(std::size_t n) {
  std::mt19937 random(5);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> flat(-1.5f, 1.5f);
  Coloured c;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 3 == 0) {
      c.cloud.points.emplace_back(flat(random), flat(random), 0.2f * flat(random));
    } else {
      Eigen::Vector3f p(normal(random), normal(random), normal(random));
      p.normalize();
      c.cloud.points.emplace_back(p.x(), p.y(), p.z());
    }
    c.attributes.colours.push_back(randomColour(random));
  }
  c.cloud.width = static_cast<std::uint32_t>(n);
  c.cloud.height = 1;
  return c;
}

// A sphere of 2 n^2 triangles, each vertex in a colour of its own; with a
// flat sheet through it when crossed, so that which one shows changes along
// the line where they meet.
Coloured sphereOf(int n, bool crossed = false) {
  Coloured c;
  for (int i = 0; i <= n; ++i)
    for (int j = 0; j < n; ++j) {
      const double theta = M_PI * i / n, phi = 2 * M_PI * j / n;
      c.cloud.points.emplace_back(static_cast<float>(std::sin(theta) * std::cos(phi)),
                                  static_cast<float>(std::sin(theta) * std::sin(phi)),
                                  static_cast<float>(std::cos(theta)));
    }
  c.cloud.width = static_cast<std::uint32_t>(c.cloud.size());
  c.cloud.height = 1;
  auto at = [n](int i, int j) { return static_cast<pcl::index_t>(i * n + (j % n)); };
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      pcl::Vertices a, b;
      a.vertices = {at(i, j), at(i + 1, j), at(i + 1, j + 1)};
      b.vertices = {at(i, j), at(i + 1, j + 1), at(i, j + 1)};
      c.triangles.push_back(a);
      c.triangles.push_back(b);
    }
  if (crossed) {
    const auto first = static_cast<pcl::index_t>(c.cloud.size());
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        c.cloud.points.emplace_back(-1.5f + 3.0f * i / (n - 1), -1.5f + 3.0f * j / (n - 1),
                                    0.1f + 0.3f * i / (n - 1));
    c.cloud.width = static_cast<std::uint32_t>(c.cloud.size());
    auto on = [&](int i, int j) { return first + static_cast<pcl::index_t>(i * n + j); };
    for (int i = 0; i + 1 < n; ++i)
      for (int j = 0; j + 1 < n; ++j) {
        pcl::Vertices a, b;
        a.vertices = {on(i, j), on(i + 1, j), on(i + 1, j + 1)};
        b.vertices = {on(i, j), on(i + 1, j + 1), on(i, j + 1)};
        c.triangles.push_back(a);
        c.triangles.push_back(b);
      }
  }
  std::mt19937 random(9);
  for (std::size_t v = 0; v < c.cloud.size(); ++v)
    c.attributes.colours.push_back(randomColour(random));
  return c;
}

SceneLayer layerOf(const Coloured& c) {
  if (c.triangles.empty()) return cloudLayer(c.cloud, &c.attributes, Colouring::Colour);
  pcl::PolygonMesh mesh;
  pcl::toPCLPointCloud2(c.cloud, mesh.cloud);
  mesh.polygons = c.triangles;
  return surfaceLayer(mesh, &c.attributes.colours);
}

// One viewport in a window of its own, drawing one actor as the view does.
struct Stage {
  vtkNew<vtkRenderWindow> window;
  vtkNew<vtkRenderer> renderer;
  vtkNew<vtkActor> actor;
  vtkNew<vtkPolyDataMapper> mapper;

  explicit Stage(const SceneLayer& layer) {
    window->SetSize(420, 360);
    window->SetMultiSamples(0);
    window->AddRenderer(renderer);
    mapper->StaticOn();
    actor->SetMapper(mapper);
    if (layer.lit) actor->GetProperty()->SetInterpolationToGouraud();
    actor->GetProperty()->SetPointSize(layer.pointSize);
    renderer->AddActor(actor);
  }

  // The picture of `data` in the current view, as the window holds it.
  vtkSmartPointer<vtkImageData> draw(vtkPolyData* data) {
    mapper->SetInputData(data);
    window->Render();
    vtkNew<vtkWindowToImageFilter> grab;
    grab->SetInput(window);
    grab->ReadFrontBufferOff();
    grab->Update();
    vtkSmartPointer<vtkImageData> image = grab->GetOutput();
    return image;
  }
};

struct Difference {
  std::size_t pixels = 0, differing = 0, drawn = 0;
};

Difference compare(vtkImageData* a, vtkImageData* b) {
  Difference d;
  auto* pa = vtkUnsignedCharArray::SafeDownCast(a->GetPointData()->GetScalars());
  auto* pb = vtkUnsignedCharArray::SafeDownCast(b->GetPointData()->GetScalars());
  const int channels = pa->GetNumberOfComponents();
  d.pixels = static_cast<std::size_t>(pa->GetNumberOfTuples());
  for (std::size_t i = 0; i < d.pixels; ++i) {
    bool same = true, lit = false;
    for (int c = 0; c < std::min(channels, 3); ++c) {
      const int va = pa->GetValue(static_cast<vtkIdType>(i * channels + c));
      same = same && va == pb->GetValue(static_cast<vtkIdType>(i * channels + c));
      lit = lit || va > 0;
    }
    d.differing += !same;
    d.drawn += lit;
  }
  return d;
}

struct RestCase {
  const char* name;
  bool surface;
  std::size_t size;  // points, or the sphere's divisions
  double zoom;       // 1: the whole data in view
  double turn;       // degrees about the view's vertical
  bool crossed = false;
};

void PrintTo(const RestCase& c, std::ostream* os) {
  *os << c.name;
}

class RestFrame : public ::testing::TestWithParam<RestCase> {};

TEST_P(RestFrame, DrawsWhatTheWholeDataShows) {
  const RestCase& c = GetParam();
  const SceneLayer layer =
      layerOf(c.surface ? sphereOf(static_cast<int>(c.size), c.crossed) : cloudOf(c.size));
  Stage stage(layer);
  stage.renderer->ResetCamera(layer.full->GetBounds());
  stage.renderer->GetActiveCamera()->Elevation(25);
  stage.renderer->GetActiveCamera()->Azimuth(c.turn);
  stage.renderer->GetActiveCamera()->OrthogonalizeViewUp();
  stage.renderer->GetActiveCamera()->Zoom(c.zoom);
  stage.renderer->ResetCameraClippingRange(layer.full->GetBounds());
  const vtkSmartPointer<vtkImageData> whole = stage.draw(layer.full);

  const RestView view = restViewOf(stage.renderer, stage.actor, layer.pointSize);
  ASSERT_EQ(view.width, 420);
  vtkSmartPointer<vtkPolyData> part = restPart(layer.full, view);
  ASSERT_TRUE(part);
  const vtkSmartPointer<vtkImageData> thinned = stage.draw(part);

  const Difference d = compare(whole, thinned);
  const vtkIdType wholeCount =
                      c.surface ? layer.full->GetNumberOfPolys() : layer.full->GetNumberOfPoints(),
                  partCount = c.surface ? part->GetNumberOfPolys() : part->GetNumberOfPoints();
  std::printf("%s: %lld of %lld %s drawn; %zu of %zu pixels differ (%zu drawn)\n", c.name,
              static_cast<long long>(partCount), static_cast<long long>(wholeCount),
              c.surface ? "triangles" : "points", d.differing, d.pixels, d.drawn);
  EXPECT_GT(d.drawn, d.pixels / 20) << "the picture is almost empty";
  EXPECT_LT(partCount, wholeCount);
  // Ties in depth may fall either way; nothing else may differ.
  EXPECT_LE(d.differing, d.drawn / 5000 + 8);
}

INSTANTIATE_TEST_SUITE_P(Layers, RestFrame,
                         ::testing::Values(RestCase{"points", false, 300000, 1, 0},
                                           RestCase{"points_zoomed", false, 300000, 4, 30},
                                           RestCase{"wide_points", false, 150000, 1.3, 60},
                                           RestCase{"surface", true, 400, 1, 0},
                                           RestCase{"surface_zoomed", true, 400, 5, 40},
                                           RestCase{"surfaces_crossing", true, 300, 1.5, 20, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Zoomed in, what lies outside the view is not drawn at all: of a cloud
// sparse beside the pixels, a zoom of 4 leaves about a sixteenth in view.
TEST(RestFrame, AZoomedInFrameDrawsFewerPoints) {
  const SceneLayer layer = layerOf(cloudOf(100000));
  Stage stage(layer);
  stage.renderer->ResetCamera(layer.full->GetBounds());
  auto count = [&] {
    return restPart(layer.full, restViewOf(stage.renderer, stage.actor, 1))->GetNumberOfPoints();
  };
  const vtkIdType whole = count();
  stage.renderer->GetActiveCamera()->Zoom(8);
  const vtkIdType zoomed = count();
  EXPECT_LT(zoomed, whole / 4);
  EXPECT_GT(zoomed, 0);
}

// The same through the window: a cloud, then a surface from a file, drawn
// in the left viewport and as the model in the right one, at rest with and
// without the thinning.
TEST(RestFrame, TheWindowAtRestShowsWhatTheWholeDataShows) {
  PCLViewer window;
  window.resize(1000, 700);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  PCLViewerProbe probe(window);
  fixtures::TempDir dir;
  for (const auto& [name, data] :
       {std::pair{"cloud.ply", cloudOf(400000)}, std::pair{"sphere.ply", sphereOf(300)}}) {
    const std::string file = dir.file(name);
    core::io::writeCloudFile(file, core::io::SaveFormat::BinaryPly, data.cloud, data.triangles, {},
                             {}, &data.attributes);
    ASSERT_TRUE(window.openFile(QString::fromStdString(file)));
    const QImage thinned = probe.frame();
    const long long thinnedCells = probe.cellsDrawn();
    // Fitting the camera at rest takes in the whole data, not the part drawn.
    vtkRenderer* left = vtkRenderer::SafeDownCast(
        probe.ui().qvtkWidget->renderWindow()->GetRenderers()->GetItemAsObject(1));
    ASSERT_NE(left, nullptr);
    double fitted[6];
    left->ComputeVisiblePropBounds(fitted);
    for (int axis = 0; axis < 3; ++axis) {
      float low = data.cloud.points[0].data[axis], high = low;
      for (const pcl::PointXYZ& p : data.cloud.points) {
        low = std::min(low, p.data[axis]);
        high = std::max(high, p.data[axis]);
      }
      EXPECT_NEAR(fitted[2 * axis], low, 1e-6) << name;
      EXPECT_NEAR(fitted[2 * axis + 1], high, 1e-6) << name;
    }
    // A pick at rest finds a point of the whole data, not of the part drawn.
    QVTKOpenGLNativeWidget* widget = probe.ui().qvtkWidget;
    vtkRenderWindowInteractor* interactor = widget->interactor();
    int size[2];
    std::copy_n(widget->renderWindow()->GetSize(), 2, size);
    auto* picker = vtkPointPicker::SafeDownCast(interactor->GetPicker());
    ASSERT_NE(picker, nullptr);
    picker->Pick(size[0] / 4, size[1] / 2, 0,
                 interactor->FindPokedRenderer(size[0] / 4, size[1] / 2));
    ASSERT_NE(picker->GetDataSet(), nullptr) << name;
    EXPECT_EQ(picker->GetDataSet()->GetNumberOfPoints(), static_cast<vtkIdType>(data.cloud.size()))
        << name;
    probe.setRestThinned(false);
    const QImage whole = probe.frame();
    const long long wholeCells = probe.cellsDrawn();
    probe.setRestThinned(true);
    ASSERT_EQ(thinned.size(), whole.size());
    std::size_t differing = 0, drawn = 0;
    for (int y = 0; y < whole.height(); ++y)
      for (int x = 0; x < whole.width(); ++x) {
        const QRgb a = whole.pixel(x, y), b = thinned.pixel(x, y);
        differing += qRed(a) != qRed(b) || qGreen(a) != qGreen(b) || qBlue(a) != qBlue(b);
        drawn += qRed(a) + qGreen(a) + qBlue(a) > 3 * 40;
      }
    std::printf("window, %s: %lld of %lld drawn at rest; %zu of %d pixels differ (%zu drawn)\n",
                name, thinnedCells, wholeCells, differing, whole.width() * whole.height(), drawn);
    EXPECT_LT(thinnedCells, wholeCells / 2) << name;
    EXPECT_GT(drawn, static_cast<std::size_t>(whole.width() * whole.height() / 20)) << name;
    EXPECT_LE(differing, drawn / 5000 + 8) << name;
  }
}

}  // namespace
