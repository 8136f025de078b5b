// How fast the window's 3D view turns with a large cloud: frames while the
// camera is turned as a mouse drag turns it (the interactor style's rotate
// state), against frames drawn at rest. Needs a display (run under Xvfb).
#include <QVTKOpenGLNativeWidget.h>
#include <vtkCamera.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkInteractorStyle.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>
#include <vtkRendererCollection.h>

#include <QApplication>
#include <QSurfaceFormat>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <string>

#include "bench_support.h"
#include "core/io/ply_writer.h"
#include "pclviewer.h"

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Turns every camera a little per frame; returns seconds per frame.
double turn(vtkRenderWindowInteractor* interactor, int frames) {
  vtkRendererCollection* renderers = interactor->GetRenderWindow()->GetRenderers();
  const auto start = std::chrono::steady_clock::now();
  for (int f = 0; f < frames; ++f) {
    renderers->InitTraversal();
    while (vtkRenderer* r = renderers->GetNextItem()) r->GetActiveCamera()->Azimuth(3);
    interactor->Render();
  }
  return seconds(start) / frames;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t points = 1000000;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--quick")
      points = 100000;
    else if (std::string(argv[i]) == "--points" && i + 1 < argc)
      points = std::stoul(argv[++i]);
  QSurfaceFormat::setDefaultFormat(QVTKOpenGLNativeWidget::defaultFormat());
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName("surface-reconstruction-bench");
  QTemporaryDir dir;
  const std::string file = dir.filePath("cloud.ply").toStdString();
  core::io::writeAsciiPly(file, *bench::sampleSurfaces(points, 7), {});

  PCLViewer window;
  window.resize(1280, 800);
  window.show();
  QApplication::processEvents();
  if (!window.openFile(QString::fromStdString(file))) return 1;
  auto* widget = window.findChild<QVTKOpenGLNativeWidget*>("qvtkWidget");
  vtkRenderWindowInteractor* interactor = widget->interactor();
  auto* style = vtkInteractorStyle::SafeDownCast(interactor->GetInteractorStyle());
  turn(interactor, 3);  // uploads the data once

  const double still = turn(interactor, 10);
  style->StartRotate();  // as a mouse press in the view does
  turn(interactor, 3);
  const double turning = turn(interactor, 20);
  style->EndRotate();
  std::printf(
      "view of %zu points, %dx%d: at rest %.3f s per frame, turning %.3f s per frame "
      "(%.1f frames per second)\n",
      points, widget->width(), widget->height(), still, turning, 1 / turning);
  return 0;
}
