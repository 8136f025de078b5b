#pragma once

#include <QMainWindow>
#include <QString>
#include <functional>
#include <memory>

#include "core/pipeline/document.h"
#include "core/pipeline/surface.h"
#include "job_runner.h"
#include "scene_layer.h"

class QComboBox;
class QLabel;
class QMenu;
class RecentFiles;
class SceneView;

namespace Ui {
class PCLViewer;
}

// The main window: wires the menus, the buttons and the dialogs to the
// document (what is being worked on) and the scene (what is shown of it).
// Every long step runs in the core off the GUI thread; the document changes
// only when a step has succeeded.
class PCLViewer : public QMainWindow {
  Q_OBJECT

 public:
  explicit PCLViewer(QWidget* parent = nullptr);
  ~PCLViewer() override;

  // Opens a point cloud file as "Open file" does; false when it could not
  // (the reason has been shown).
  bool openFile(const QString& path);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private slots:
  void on_actionOpen_file_triggered();
  void on_actionSave_file_triggered();
  void on_pushButtonMLS_pressed();
  void on_pushButtonGreedy_pressed();
  void on_checkBox_clicked();
  void on_pushButtonBack_pressed();
  void on_checkBoxBorders_clicked();
  void on_pushButtonPoisson_pressed();
  void on_pushButtonFillHoles_pressed();

 private:
  // Makes points made by a step current (the current ones become the
  // previous) and draws them, with their layer when the step made it.
  void replaceCloud(core::Cloud::Ptr cloud, const core::geometry::PointSpacing& spacing,
                    SceneLayer layer = {}, core::PointAttributes attributes = {});
  // Keeps a surface made from the current points and draws it with its
  // report, with its layers when the step made them.
  void setSurface(core::pipeline::Surface surface, SceneLayers layers = {});
  // Runs a step that makes a surface off the GUI thread and keeps its
  // result. False when it did not complete.
  bool runSurfaceStep(const QString& title,
                      const std::function<core::pipeline::Surface(const core::Progress&)>& make);
  // The view's layer of the current points: kept from when they were last
  // drawn, else made now.
  const SceneLayer& currentCloudLayer();
  void keepCloudLayer(const core::Cloud::ConstPtr& cloud, SceneLayer layer);
  void drawCurrentCloud();
  // Draws what is shown again after the colouring was changed.
  void redrawInColouring();
  // The panel's counts and report and the save action, after what the
  // document shows now.
  void showDocumentState();
  // How long the normals are drawn: a few point spacings.
  double normalLength() const;
  void tellStatus(const QString& text);
  // Asks what to do with a surface or a changed cloud not saved yet before
  // `before` (e.g. "closing the window"): save it, discard it, or cancel.
  // True when the work may be set aside.
  bool maySetWorkAside(const QString& before);
  void openRecent(const QString& file);

  // Runs a long step off the GUI thread with the state-changing controls
  // disabled. True when it completed. A failure goes to reportFailure, else
  // to the console and a message box; a cancel changes nothing.
  bool runStep(const QString& title, const JobRunner::Work& work,
               const std::function<void(const QString&)>& reportFailure = {});
  void setControlsBusy(bool busy);

  void warn(const QString& text);
  QString startFolder() const;
  void rememberFolder(const QString& file);

  Ui::PCLViewer* ui;
  std::unique_ptr<SceneView> scene;
  core::pipeline::Document doc;
  // The drawn layers of the current and previous points, so that Back and
  // hiding the normals draw at once.
  std::vector<std::pair<core::Cloud::ConstPtr, SceneLayer>> cloudLayers;
  QString lastFolder;  // where the open and save dialogs start
  JobRunner* runner;
  QMenu* recentMenu;
  QLabel* statusText;
  QComboBox* colouringBox;
  QLabel* attributesText;
  Colouring colouring = Colouring::Colour;
  RecentFiles* recent;
  std::vector<std::pair<QObject*, bool>> enabledBeforeStep;
  bool closeWhenStepEnds = false;

  friend class PCLViewerProbe;  // lets the tests read and drive the state
};
