/*
 * Lets the GUI tests work the window as a user does: choose files, answer modal windows, press
 * buttons and look at the picture. A modal window blocks the call that opens it, so the helpers
 * start a timer first, run the action, and let the timer act from inside the modal window's event
 * loop. ModalScript is the core of this: it hands each new modal window to the next step, and the
 * menu helpers are short scripts on top of it. The probe reaches into the window directly where a
 * test has to set a state or read one without dialogs.
 */
#include "gui_support.h"

#include <gtest/gtest.h>
#include <vtkRenderWindow.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "core/geometry/point_spacing.h"
#include "core/pipeline/steps.h"
#include "scene_view.h"

QImage PCLViewerProbe::frame() {
  // What the widget shows at rest, after the pending paint events: the
  // window must have rendered its scene itself.
  QTest::qWait(30);
  // The wait is bounded at 250 turns of 20 ms, so a scene that never comes to rest gives a frame
  // after 5 seconds instead of hanging the test.
  for (int waited = 0; w.scene->moving() && waited < 5000; waited += 20) QTest::qWait(20);
  QTest::qWait(30);
  return w.ui->qvtkWidget->grabFramebuffer();
}

void PCLViewerProbe::setRestThinned(bool thinned) {
  w.scene->setRestThinned(thinned);
  w.scene->render();
}

long long PCLViewerProbe::cellsDrawn() {
  return w.scene->cellsDrawn();
}

// A window without the label gives an empty string, so the caller's comparison fails instead of
// crashing.
QString statusText(const PCLViewer& window) {
  const auto* line = window.findChild<QLabel*>("statusText");
  return line ? line->text() : QString();
}

// Replaces the points without a dialog. The saved state is restored afterwards, so that data set
// up by a test does not bring up the question about unsaved work.
void PCLViewerProbe::updateCloudView(core::Cloud::Ptr c) {
  const bool unsaved = w.doc.unsaved();
  // Measured before the cloud is moved into the window, after which `c` may no longer be used.
  const core::geometry::PointSpacing spacing = core::geometry::measurePointSpacing(*c);
  w.replaceCloud(std::move(c), spacing);
  if (!unsaved) w.doc.markSaved();
}

void PCLViewerProbe::updateMeshView(const pcl::PolygonMesh& m) {
  const bool unsaved = w.doc.unsaved();
  // Uses the spacing of the current cloud, so a test that sets both has to set the cloud first.
  w.setSurface(core::pipeline::describeSurface(m, w.doc.spacing().median, 0));
  if (!unsaved) w.doc.markSaved();
}

ModalScript& ModalScript::then(Step step) {
  steps_.push_back(std::move(step));
  return *this;
}

// Polls every 20 ms while `action` runs, usually inside the event loop of the window it opened.
// Each new modal window uses up one step, in the order they were added.
void ModalScript::run(const std::function<void()>& action) {
  QPointer<QWidget> last;
  QElapsedTimer clock;
  clock.start();
  QTimer timer;
  timer.setInterval(20);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    QWidget* modal = QApplication::activeModalWidget();
    // A window already answered may stay up for a few more ticks; comparing it with `last` keeps
    // it from using up the next step. `last` turns null when that window is destroyed, so a later
    // one at the same address still counts as new.
    if (next_ < steps_.size() && modal && modal != last && modal->isVisible()) {
      last = modal;
      clock.restart();
      // Run the step from its own event, so that a modal window it opens in
      // turn does not block this timer.
      Step& step = steps_[next_++];
      // The window may be gone by the time the queued event runs; the guarded pointer then skips
      // the step.
      QPointer<QWidget> target(modal);
      QTimer::singleShot(0, [&step, target] {
        if (target) step(target);
      });
      return;
    }
    // Counted from the start or the last new window, also after the final step. The index is set
    // to a value that normal counting cannot reach: a script of two steps ends at 2, a stuck one
    // at 3.
    if (clock.elapsed() > 10000) {  // something is stuck: get out of it
      if (modal) QMetaObject::invokeMethod(modal, "reject", Qt::QueuedConnection);
      next_ = steps_.size() + 1;
    }
  });
  timer.start();
  action();
  // For an action that returns before its window appears: the remaining steps get up to ten more
  // seconds.
  QElapsedTimer wait;
  wait.start();
  while (next_ < steps_.size() && wait.elapsed() < 10000) QTest::qWait(20);
  timer.stop();
  EXPECT_TRUE(finished()) << "a modal window did not appear or could not be answered";
}

// `seen` is filled in while the script runs and has to outlive it. Any other window fails the
// check and stays open until run() gives up on it.
ModalScript::Step readWarning(SeenMessage& seen) {
  return [&seen](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr) << "expected a message box, got " << modal->metaObject()->className();
    seen.title = box->windowTitle();
    seen.text = box->text();
    // A click by call: a mouse event can miss a box not yet placed on a busy machine.
    box->button(QMessageBox::Ok)->click();
  };
}

ModalScript::Step chooseFile(const QString& path) {
  return [path](QWidget* modal) {
    auto* dialog = qobject_cast<QFileDialog*>(modal);
    ASSERT_NE(dialog, nullptr) << "expected a file dialog";
    // This field belongs to Qt's own file dialog, so the step works only while native dialogs are
    // turned off, as main() does.
    auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    name->setText(path);
    // As the Open or Save button does; a key press could go to the name
    // completer's popup instead.
    QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
  };
}

ModalScript::Step confirmReplace() {
  return [](QWidget* modal) {
    auto* box = qobject_cast<QMessageBox*>(modal);
    ASSERT_NE(box, nullptr);
    box->button(QMessageBox::Yes)->click();
  };
}

ModalScript::Step rejectDialog() {
  return [](QWidget* modal) { QMetaObject::invokeMethod(modal, "reject", Qt::QueuedConnection); };
}

// Runs `action` and, once its progress dialog shows, cancels the step or closes the window. The
// timer runs only if the step lets events through, so the number of ticks tells whether the window
// stayed responsive.
CancelledStep cancelWhenProgressShows(PCLViewer& window, const std::function<void()>& action,
                                      bool closeWindowInstead) {
  CancelledStep seen;
  bool pressed = false;
  QTimer timer;
  timer.setInterval(20);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    ++seen.timerTicks;
    // Closing during a step asks first: yes, cancel it; and the work it
    // would set aside is discarded.
    if (auto* ask = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      if (closeWindowInstead && ask->objectName() == "stepRunning")
        QTimer::singleShot(0, ask, [ask] { clickButton(ask->button(QMessageBox::Yes)); });
      if (closeWindowInstead && ask->objectName() == "unsavedWork")
        QTimer::singleShot(0, ask, [ask] { clickButton(ask->button(QMessageBox::Discard)); });
      // While a question is up, the progress dialog below it is not sampled.
      return;
    }
    auto* dialog = window.findChild<QProgressDialog*>("progressDialog");
    if (!dialog || !dialog->isVisible()) return;
    seen.dialogShown = true;
    // Sampled on each tick, also after the cancel, so the values show how the bar moved until the
    // dialog went.
    seen.barValues.push_back(dialog->value());
    // The label is read and the cancel sent only once, at the first sight of the dialog.
    if (pressed) return;
    seen.label = dialog->labelText();
    pressed = true;
    if (closeWindowInstead) {
      QTimer::singleShot(0, &window, [&window] { window.close(); });
      return;
    }
    auto* cancel = dialog->findChild<QPushButton*>();
    if (cancel) QTimer::singleShot(0, cancel, [cancel] { clickButton(cancel); });
  });
  timer.start();
  action();
  timer.stop();
  return seen;
}

void openThroughMenu(PCLViewer& window, const QString& path) {
  PCLViewerProbe probe(window);
  // Work not saved yet is let go, as a user moving on to the next file does.
  QTimer discard;
  // The question comes after the file is chosen, when the script's only step has been used, so
  // this timer can answer it without taking a step from the script.
  discard.setInterval(20);
  QObject::connect(&discard, &QTimer::timeout, [] {
    auto* ask = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (ask && ask->objectName() == "unsavedWork")
      QTimer::singleShot(0, ask, [ask] { clickButton(ask->button(QMessageBox::Discard)); });
  });
  discard.start();
  ModalScript().then(chooseFile(path)).run([&] { probe.ui().actionOpen_file->trigger(); });
}

// `replaceExisting` has to match the folder: if set for a new file, the script waits for a
// question that does not come; if left out for an existing one, the question stays unanswered.
// Both fail the test.
void saveThroughMenu(PCLViewer& window, const QString& path, bool replaceExisting) {
  PCLViewerProbe probe(window);
  ModalScript script;
  script.then(chooseFile(path));
  if (replaceExisting) script.then(confirmReplace());
  script.run([&] { probe.ui().actionSave_file->trigger(); });
}

double shareNotOfColour(const QImage& image, const QRect& region, QColor colour) {
  int differing = 0, total = 0;
  // QRect::bottom() and right() are the last row and column inside the rectangle, hence `<=`.
  for (int y = region.top(); y <= region.bottom(); ++y)
    for (int x = region.left(); x <= region.right(); ++x) {
      QColor c = image.pixelColor(x, y);
      ++total;
      // A channel may be off by up to 8, which allows for small rounding in the drawing: against
      // black, (8, 8, 8) still counts as the same and (9, 0, 0) as different.
      if (std::abs(c.red() - colour.red()) > 8 || std::abs(c.green() - colour.green()) > 8 ||
          std::abs(c.blue() - colour.blue()) > 8)
        ++differing;
    }
  // An empty region gives 0 instead of a division by zero.
  return total ? static_cast<double>(differing) / total : 0;
}

// If the button opens a dialog on the press, the first call returns only after that dialog has
// closed, and the release follows then.
void pressButton(QWidget* button) {
  QTest::mousePress(button, Qt::LeftButton);
  QTest::mouseRelease(button, Qt::LeftButton);
}

void clickButton(QWidget* button) {
  QTest::mouseClick(button, Qt::LeftButton);
}

// Rejects whatever modal window it finds, so that `action` can return. The wait is served in full
// even after one was seen, so a window that comes late is caught too.
bool modalAppears(const std::function<void()>& action, int milliseconds) {
  bool seen = false;
  QTimer timer;
  timer.setInterval(10);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      seen = true;
      QMetaObject::invokeMethod(modal, "reject", Qt::QueuedConnection);
    }
  });
  timer.start();
  action();
  QTest::qWait(milliseconds);
  return seen;
}
