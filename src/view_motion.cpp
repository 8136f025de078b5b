/*
 * Merges mouse and wheel input into few frames and tells the scene when motion starts and ends.
 * The event filter holds back wheel turns and drag moves; zero-delay timers then hand them on
 * through applyWheel() and deliverMove(). The interactor style's start and end events arrive in
 * onStyleEvent(). Both paths meet in startMoving() and movedLast(), which share moving_ and the
 * timer whose end calls comeToRest().
 */
#include "view_motion.h"

#include <QVTKOpenGLNativeWidget.h>
#include <vtkCallbackCommand.h>
#include <vtkCommand.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkInteractorObserver.h>
#include <vtkRenderWindowInteractor.h>

#include <QCoreApplication>
#include <QTimer>
#include <QWheelEvent>
#include <cmath>

namespace {
constexpr int kDeltaPerClick = 120;  // one notch of a common mouse wheel
}  // namespace

void ViewMotion::onStyleEvent(vtkObject*, unsigned long event, void* self, void*) {
  auto* motion = static_cast<ViewMotion*>(self);
  // The constructor registers this callback for two events, so whatever is not the start is the
  // end.
  if (event == vtkCommand::StartInteractionEvent)
    motion->startMoving();
  else
    motion->movedLast();
}

ViewMotion::ViewMotion(QVTKOpenGLNativeWidget* widget, SetMoving setMoving)
    : QObject(widget), widget_(widget), setMoving_(std::move(setMoving)), rest_(new QTimer(this)) {
  rest_->setSingleShot(true);
  rest_->setInterval(kRestMilliseconds);
  connect(rest_, &QTimer::timeout, this, &ViewMotion::comeToRest);
  widget_->installEventFilter(this);
  auto callback = vtkSmartPointer<vtkCallbackCommand>::New();
  callback->SetCallback(&ViewMotion::onStyleEvent);
  callback->SetClientData(this);
  vtkInteractorObserver* style = widget_->interactor()->GetInteractorStyle();
  startTag_ = style->AddObserver(vtkCommand::StartInteractionEvent, callback);
  endTag_ = style->AddObserver(vtkCommand::EndInteractionEvent, callback);
}

ViewMotion::~ViewMotion() {
  if (vtkRenderWindowInteractor* interactor = widget_->interactor())
    if (vtkInteractorObserver* style = interactor->GetInteractorStyle()) {
      style->RemoveObserver(startTag_);
      style->RemoveObserver(endTag_);
    }
}

void ViewMotion::startMoving() {
  // The timer stops even when the view is moving already, so a rest due from an earlier event
  // cannot cut into this motion; setMoving_ is told once per motion.
  rest_->stop();
  if (moving_) return;
  moving_ = true;
  setMoving_(true);
}

void ViewMotion::movedLast() {
  // Starting a running timer begins its interval anew, so rest counts from the last call.
  rest_->start();
}

void ViewMotion::drawReducedFirst() {
  startMoving();
  movedLast();
}

void ViewMotion::comeToRest() {
  if (!moving_) return;
  moving_ = false;
  setMoving_(false);  // draws the frame at rest, now or once it is prepared
}

bool ViewMotion::eventFilter(QObject* watched, QEvent* event) {
  // A move sent by deliverMove() comes through this filter again; without the flag it would be
  // held back once more and not reach the widget.
  if (watched != widget_ || forwarding_) return QObject::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::Wheel: {
      auto* wheel = static_cast<QWheelEvent*>(event);
      wheelDelta_ +=
          wheel->angleDelta().y() != 0 ? wheel->angleDelta().y() : wheel->angleDelta().x();
      wheelAt_ = wheel->position().toPoint();
      wheelModifiers_ = wheel->modifiers();
      // One timer serves all wheel events that arrive before it fires; they add to the sum and
      // replace the place and modifiers.
      if (!wheelPosted_) {
        wheelPosted_ = true;
        QTimer::singleShot(0, this, &ViewMotion::applyWheel);
      }
      return true;
    }
    case QEvent::MouseMove: {
      auto* move = static_cast<QMouseEvent*>(event);
      if (move->buttons() == Qt::NoButton) break;
      const bool posted = pendingMove_ != nullptr;
      // The event is copied because Qt's own is gone after this call. A newer move replaces the
      // waiting one, and only the first sets a timer.
      pendingMove_ = std::make_unique<QMouseEvent>(
          move->type(), move->localPos(), move->windowPos(), move->screenPos(), move->button(),
          move->buttons(), move->modifiers());
      if (!posted) QTimer::singleShot(0, this, &ViewMotion::deliverMove);
      return true;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
      // Keeps the order: the drag reaches its last place before it ends.
      deliverMove();
      break;
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

void ViewMotion::deliverMove() {
  // A button event may have delivered the move before its timer fires; the timer then finds
  // nothing to do.
  if (!pendingMove_) return;
  std::unique_ptr<QMouseEvent> move = std::move(pendingMove_);
  forwarding_ = true;
  QCoreApplication::sendEvent(widget_, move.get());
  forwarding_ = false;
}

// The clicks gathered since the last frame, as one zoom with one frame:
// the interactor style zooms click by click with its drawing held back.
void ViewMotion::applyWheel() {
  wheelPosted_ = false;
  const int clicks = wheelDelta_ / kDeltaPerClick;
  // The part below one click stays for the next turn: a sum of 300 gives 2 clicks and keeps 60,
  // while -100 gives none and keeps -100.
  wheelDelta_ -= clicks * kDeltaPerClick;
  if (clicks == 0) return;
  vtkRenderWindowInteractor* interactor = widget_->interactor();
  const qreal ratio = widget_->devicePixelRatioF();
  // Qt gives the position in logical pixels and the interactor takes device pixels: at a ratio of
  // 2, (100, 50) is passed as (200, 100) before the flip of y.
  interactor->SetEventInformationFlipY(static_cast<int>(std::lround(wheelAt_.x() * ratio)),
                                       static_cast<int>(std::lround(wheelAt_.y() * ratio)),
                                       wheelModifiers_ & Qt::ControlModifier ? 1 : 0,
                                       wheelModifiers_ & Qt::ShiftModifier ? 1 : 0);
  startMoving();
  interactor->SetEnableRender(false);
  const unsigned long event =
      clicks > 0 ? vtkCommand::MouseWheelForwardEvent : vtkCommand::MouseWheelBackwardEvent;
  for (int i = 0; i < std::abs(clicks); ++i) interactor->InvokeEvent(event, nullptr);
  interactor->SetEnableRender(true);
  startMoving();  // the style's own end of each click must not end the motion
  interactor->Render();
  movedLast();
}
