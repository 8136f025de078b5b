#pragma once

#include <QMouseEvent>
#include <QObject>
#include <QPoint>
#include <functional>
#include <memory>

class QTimer;
class vtkObject;
class QVTKOpenGLNativeWidget;

// Keeps the 3D view live on large data. While the camera moves (a drag, the
// wheel) the scene draws its reduced copies; a moment after the last event
// it draws everything again. Events that arrive while a frame is being drawn
// are merged into the next frame, never replayed one frame each: wheel
// clicks add up to one zoom, and a drag moves to where the mouse is now.
class ViewMotion : public QObject {
  Q_OBJECT

 public:
  // Told true when the view starts moving (the next frames are drawn by the
  // interactor), false when it comes to rest: it then draws the frame at
  // rest itself, at once or once that frame is prepared.
  using SetMoving = std::function<void(bool)>;
  // Watches the widget's events and its interactor style; belongs to the widget.
  ViewMotion(QVTKOpenGLNativeWidget* widget, SetMoving setMoving);
  ~ViewMotion() override;

  // How long the view waits after the last event before it prepares the
  // frame at rest: longer than the pause between the clicks of a turning
  // wheel or the moves of a slow drag. The frame itself follows once its
  // parts are made off the window's thread (another tenth of a second on
  // millions of points), and a move meanwhile drops them.
  static constexpr int kRestMilliseconds = 100;

  // New data: the next frame draws the reduced copies, and the full data
  // follows a moment later, so that the window answers at once after a step.
  void drawReducedFirst();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static void onStyleEvent(vtkObject* caller, unsigned long event, void* self, void* data);
  void startMoving();
  void movedLast();
  void applyWheel();
  void deliverMove();
  void comeToRest();

  QVTKOpenGLNativeWidget* widget_;
  SetMoving setMoving_;
  QTimer* rest_;
  bool moving_ = false;
  // Wheel turns not yet applied, in eighths of a degree, where and how.
  int wheelDelta_ = 0;
  bool wheelPosted_ = false;
  QPoint wheelAt_;
  Qt::KeyboardModifiers wheelModifiers_;
  // The newest mouse move of a drag not yet handed on.
  std::unique_ptr<QMouseEvent> pendingMove_;
  bool forwarding_ = false;
  unsigned long startTag_ = 0, endTag_ = 0;
};
