#pragma once

#include <pcl/conversions.h>

#include <QColor>
#include <QImage>
#include <QRect>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

#include "core/cloud.h"
#include "pclviewer.h"
#include "ui_pclviewer.h"

class QWidget;

// Reads and drives the main window's private state, as the tests need.
class PCLViewerProbe {
 public:
  explicit PCLViewerProbe(PCLViewer& window) : w(window) {}
  core::Cloud& cloud() { return *w.doc.cloud(); }
  core::Cloud& previous() { return *w.doc.previous(); }
  // Which cloud objects are current and previous, to tell a kept cloud from
  // an equal copy.
  const core::Cloud* cloudIdentity() const { return w.doc.cloud().get(); }
  const core::Cloud* previousIdentity() const { return w.doc.previous().get(); }
  const pcl::PolygonMesh& mesh() { return w.doc.surface().mesh; }
  core::NormalCloud& normals() { return *w.doc.normals(); }
  Ui::PCLViewer& ui() { return *w.ui; }
  // As a step would, but without marking the work unsaved.
  void updateCloudView(core::Cloud::Ptr c);
  void updateCloudViewWithCurrent() { updateCloudView(w.doc.cloud()); }
  void updateMeshView(const pcl::PolygonMesh& m);
  // The 3D view as it is on screen.
  QImage frame();
  // Whether the view thins large data at rest (see scene_rest.h); draws anew.
  void setRestThinned(bool thinned);
  // The points or triangles of the left viewport's main layer last drawn.
  long long cellsDrawn();

 private:
  PCLViewer& w;
};

// Answers the modal windows that an action opens, one after another, from a
// timer. A modal that never appears, or a step that cannot be done, rejects
// whatever is open so that a test fails instead of hanging.
class ModalScript {
 public:
  using Step = std::function<void(QWidget*)>;
  ModalScript& then(Step step);
  // Runs action (which opens the modals) and waits for every step.
  void run(const std::function<void()>& action);
  bool finished() const { return next_ == steps_.size(); }

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
};

struct SeenMessage {
  QString title;
  QString text;
};

// Steps for ModalScript.
ModalScript::Step readWarning(SeenMessage& seen);   // records and presses OK
ModalScript::Step chooseFile(const QString& path);  // types into a file dialog, accepts
ModalScript::Step confirmReplace();                 // answers Yes to a question box
ModalScript::Step rejectDialog();

// Runs action, which starts a long step, and presses Cancel in the progress
// dialog as soon as it shows. Tells whether the dialog showed, what it said,
// and how often a timer of the event loop fired meanwhile.
struct CancelledStep {
  bool dialogShown = false;
  QString label;
  int timerTicks = 0;
  std::vector<int> barValues;
};
CancelledStep cancelWhenProgressShows(PCLViewer& window, const std::function<void()>& action,
                                      bool closeWindowInstead = false);

// Opens a file through "File > Open file" as a user would, discarding
// unsaved work when asked.
void openThroughMenu(PCLViewer& window, const QString& path);
// Saves through "File > Save file"; confirmReplace when the file exists.
void saveThroughMenu(PCLViewer& window, const QString& path, bool replaceExisting = false);

// Share of pixels in a region that differ from a colour by more than 8 levels.
double shareNotOfColour(const QImage& image, const QRect& region, QColor colour);
// The same in a region found from the image, e.g. shareNotOf(frame, leftScene, kBlack).
inline double shareNotOf(const QImage& image, QRect (*region)(const QImage&), QColor colour) {
  return shareNotOfColour(image, region(image), colour);
}

// The window's status line.
QString statusText(const PCLViewer& window);

void pressButton(QWidget* button);
void clickButton(QWidget* button);
// True when some modal window opens within the given time.
bool modalAppears(const std::function<void()>& action, int milliseconds = 400);

const QColor kBlack(0, 0, 0);
const QColor kGrey(26, 26, 26);
// Regions of a frame of the 3D view: the left and right halves above the
// captions, and the captions at their bottom left.
inline QRect leftScene(const QImage& f) {
  return QRect(0, 0, f.width() / 2, f.height() - 50);
}
inline QRect rightScene(const QImage& f) {
  return QRect(f.width() / 2, 0, f.width() - f.width() / 2, f.height() - 50);
}
inline QRect leftCaption(const QImage& f) {
  return QRect(0, f.height() - 50, 200, 50);
}
inline QRect rightCaption(const QImage& f) {
  return QRect(f.width() / 2, f.height() - 50, 200, 50);
}
