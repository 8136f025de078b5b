// How the window's 3D view keeps up with large data, under the display it
// runs on (Xvfb with software OpenGL here): a cloud of 2M points, alone and
// with its normals, and a surface of 2M triangles are zoomed with a burst of wheel clicks, panned and
// turned with mouse drags. Prints every frame drawn while the view moves,
// the time until the full frame is drawn after the last event, and how long
// the window's thread was busy after the step that made the data.
#include <QVTKOpenGLNativeWidget.h>
#include <vtkCallbackCommand.h>
#include <vtkCommand.h>
#include <vtkGenericOpenGLRenderWindow.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QSurfaceFormat>
#include <QTemporaryDir>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "core/io/file_formats.h"
#include "pclviewer.h"
#include "view_motion.h"

namespace {

// The seconds each frame took, as the render window reports them.
struct FrameClock {
  QElapsedTimer clock;
  std::vector<double> frames;
  double started = 0;
  double lastEnd = 0;

  static void onRender(vtkObject*, unsigned long event, void* self, void*) {
    auto* c = static_cast<FrameClock*>(self);
    const double now = c->clock.nsecsElapsed() / 1e9;
    if (event == vtkCommand::StartEvent) {
      c->started = now;
    } else {
      c->frames.push_back(now - c->started);
      c->lastEnd = now;
    }
  }
};

struct Motion {
  std::vector<double> moving;  // frames drawn while events were arriving
  double restFrame = 0;        // the full frame at the end
  double restAfterLast = 0;    // from the last event to the end of that frame
};

void wait(int ms) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Runs `events` (which posts input events over about `spanMs`), then waits
// for the view to come to rest.
template <class Events>
Motion measure(QVTKOpenGLNativeWidget* widget, FrameClock& clock, const Events& events) {
  wait(ViewMotion::kRestMilliseconds + 300);
  clock.frames.clear();
  const double lastEvent = events();
  wait(ViewMotion::kRestMilliseconds + 1500);
  Motion m;
  if (clock.frames.empty()) return m;
  m.moving.assign(clock.frames.begin(), clock.frames.end() - 1);
  m.restFrame = clock.frames.back();
  m.restAfterLast = clock.lastEnd - lastEvent;
  return m;
}

void print(const char* what, const char* data, const Motion& m) {
  const double worst = m.moving.empty() ? 0 : *std::max_element(m.moving.begin(), m.moving.end());
  double sum = 0;
  for (double f : m.moving) sum += f;
  std::printf(
      "%-8s %-22s frames while moving: %3zu, mean %.3f s, worst %.3f s; full frame %.3f s, "
      "at rest %.3f s after the last event\n",
      what, data, m.moving.size(), m.moving.empty() ? 0 : sum / m.moving.size(), worst, m.restFrame,
      m.restAfterLast);
}

// Posts events from a second thread at a hand's pace, as the display
// delivers them whatever the window is doing; returns when the view is at
// rest again.
template <class Post>
Motion postAndMeasure(QVTKOpenGLNativeWidget* widget, FrameClock& clock, const Post& post) {
  return measure(widget, clock, [&] {
    std::atomic<bool> done{false};
    double last = 0;
    std::thread poster([&] {
      post([&](QEvent* event, int pauseMs) {
        QApplication::postEvent(widget, event);
        last = clock.clock.nsecsElapsed() / 1e9;
        std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      });
      done = true;
    });
    while (!done) QApplication::processEvents(QEventLoop::AllEvents, 5);
    poster.join();
    return last;
  });
}

void runMotions(QVTKOpenGLNativeWidget* widget, FrameClock& clock, const char* data) {
  wait(ViewMotion::kRestMilliseconds + 300);
  clock.frames.clear();
  for (int i = 0; i < 3; ++i) widget->renderWindow()->Render();
  std::sort(clock.frames.begin(), clock.frames.end());
  std::printf("%-8s %-22s %.3f s a frame, drawn again at rest\n", "still", data, clock.frames[1]);
  const QPointF centre(widget->width() / 4.0, widget->height() / 2.0);
  const QPointF global = widget->mapToGlobal(centre.toPoint());
  // 25 wheel clicks as fast as a hand turns a wheel: one every 15 ms.
  print("zoom", data, postAndMeasure(widget, clock, [&](const auto& send) {
          for (int i = 0; i < 25; ++i)
            send(new QWheelEvent(centre, global, QPoint(), QPoint(0, i < 13 ? 120 : -120),
                                 Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false),
                 15);
        }));
  // A drag of 100 moves, one every 10 ms: the left button turns, the middle
  // one pans.
  for (auto [what, button] : {std::pair{"turn", Qt::LeftButton}, {"pan", Qt::MiddleButton}}) {
    print(
        what, data, postAndMeasure(widget, clock, [&, button = button](const auto& send) {
          send(new QMouseEvent(QEvent::MouseButtonPress, centre, button, button, Qt::NoModifier),
               10);
          QPointF at = centre;
          for (int i = 0; i < 100; ++i) {
            at += QPointF(2, 1);
            send(new QMouseEvent(QEvent::MouseMove, at, Qt::NoButton, button, Qt::NoModifier), 10);
          }
          send(
              new QMouseEvent(QEvent::MouseButtonRelease, at, button, Qt::NoButton, Qt::NoModifier),
              0);
        }));
  }
}

// A sphere of about 2 * n * n triangles as an OBJ file.
void writeSphereObj(const std::string& path, int n) {
  std::ofstream out(path);
  for (int i = 0; i <= n; ++i)
    for (int j = 0; j < n; ++j) {
      const double theta = M_PI * i / n, phi = 2 * M_PI * j / n;
      out << "v " << std::sin(theta) * std::cos(phi) << ' ' << std::sin(theta) * std::sin(phi)
          << ' ' << std::cos(theta) << '\n';
    }
  auto at = [n](int i, int j) { return i * n + (j % n) + 1; };
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      out << "f " << at(i, j) << ' ' << at(i + 1, j) << ' ' << at(i + 1, j + 1) << '\n';
      out << "f " << at(i, j) << ' ' << at(i + 1, j + 1) << ' ' << at(i, j + 1) << '\n';
    }
}

// How long the window's thread was busy once the step's worker had finished:
// the end of the open after the last beat of a 5 ms heartbeat, and the
// longest pause of the heartbeat in the 300 ms after it (the paint the
// step's end asked for, and the first frame at rest), a pause that ends
// later included.
struct WindowThread {
  double stepEnd = -1, pauseAfter = 0;
  double total() const { return stepEnd + pauseAfter; }
};

WindowThread openAndTimeTheWindowThread(PCLViewer& window, const std::string& file) {
  QElapsedTimer clock;
  clock.start();
  double lastTick = 0, longest = 0;
  int ticks = 0;
  QTimer heartbeat;
  QObject::connect(&heartbeat, &QTimer::timeout, [&] {
    const double now = clock.nsecsElapsed() / 1e9;
    longest = std::max(longest, now - lastTick);
    lastTick = now;
    ++ticks;
  });
  heartbeat.start(5);
  WindowThread busy;
  if (!window.openFile(QString::fromStdString(file))) return busy;
  busy.stepEnd = clock.nsecsElapsed() / 1e9 - lastTick;
  longest = 0;
  wait(300);
  for (const int seen = ticks; ticks == seen;)
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  busy.pauseAfter = longest;
  return busy;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t points = 2000000;
  int sphere = 1000;  // 2M triangles
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--quick") {
      points = 200000;
      sphere = 300;
    }
  QSurfaceFormat::setDefaultFormat(QVTKOpenGLNativeWidget::defaultFormat());
  QApplication app(argc, argv);
  QCoreApplication::setOrganizationName("surface-reconstruction-bench");
  QTemporaryDir dir;
  const std::string cloudFile = dir.filePath("cloud.ply").toStdString();
  core::io::writeCloudFile(cloudFile, core::io::SaveFormat::BinaryPly,
                           *bench::sampleSurfaces(points, 7), {});
  const std::string meshFile = dir.filePath("sphere.obj").toStdString();
  writeSphereObj(meshFile, sphere);

  PCLViewer window;
  window.resize(1280, 800);
  window.show();
  wait(200);
  auto* widget = window.findChild<QVTKOpenGLNativeWidget*>("qvtkWidget");
  FrameClock clock;
  clock.clock.start();
  auto observer = vtkSmartPointer<vtkCallbackCommand>::New();
  observer->SetCallback(&FrameClock::onRender);
  observer->SetClientData(&clock);
  widget->renderWindow()->AddObserver(vtkCommand::StartEvent, observer);
  widget->renderWindow()->AddObserver(vtkCommand::EndEvent, observer);

  // What a frame costs with nothing to draw: the floor under every figure.
  clock.frames.clear();
  for (int i = 0; i < 5; ++i) widget->renderWindow()->Render();
  std::sort(clock.frames.begin(), clock.frames.end());
  std::printf("view %dx%d, rest after %d ms without events, an empty frame %.3f s\n",
              widget->width(), widget->height(), ViewMotion::kRestMilliseconds,
              clock.frames.empty() ? 0.0 : clock.frames[clock.frames.size() / 2]);
  char what[64];
  const WindowThread cloudStep = openAndTimeTheWindowThread(window, cloudFile);
  std::snprintf(what, sizeof what, "%zu points", points);
  std::printf(
      "window thread after opening %s: %.3f s (the step's end %.3f s, then a pause of %.3f s)\n",
      what, cloudStep.total(), cloudStep.stepEnd, cloudStep.pauseAfter);
  runMotions(widget, clock, what);
  // The same cloud with its normals shown, as a user checks them; the click
  // returns once they are estimated and drawn.
  window.findChild<QCheckBox*>("checkBox")->click();
  std::snprintf(what, sizeof what, "%zu points, normals", points);
  runMotions(widget, clock, what);

  const WindowThread meshStep = openAndTimeTheWindowThread(window, meshFile);
  std::snprintf(what, sizeof what, "%d triangles x2", 2 * sphere * sphere);
  std::printf(
      "window thread after opening a surface of %d triangles (drawn on both sides): %.3f s (the "
      "step's end %.3f s, then a pause of %.3f s)\n",
      2 * sphere * sphere, meshStep.total(), meshStep.stepEnd, meshStep.pauseAfter);
  runMotions(widget, clock, what);
  return 0;
}
