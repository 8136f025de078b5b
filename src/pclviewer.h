#pragma once

#include <pcl/visualization/pcl_visualizer.h>

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <functional>

#include "core/cloud.h"
#include "core/geometry/point_spacing.h"
#include "core/params.h"
#include "core/surface/mesh_borders.h"
#include "job_runner.h"

class QMenu;

namespace Ui {
class PCLViewer;
}

// The main window: the current and previous cloud, the last reconstructed
// surface, the normals on display, and the two-viewport 3D scene. Clouds are
// never changed in place: a step makes a new cloud, so a surface can tell
// whether the current points are still the ones it was made from.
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
  // Makes newCloud current (keeping the replaced cloud as the previous one),
  // refreshes the counts and draws it in the left viewport.
  void updateCloudView(core::Cloud::Ptr newCloud);
  // The same with the new cloud's spacing measured already.
  void updateCloudView(core::Cloud::Ptr newCloud, const core::geometry::PointSpacing& measured);
  // Stores and draws a reconstructed surface, made from the current cloud;
  // the clouds are left alone.
  void updateMeshView(pcl::PolygonMesh newMesh);
  // The same with its border edges found and its quality report written.
  void updateMeshView(pcl::PolygonMesh newMesh, std::vector<core::surface::Edge> borders,
                      const QString& report);
  // Runs a reconstruction (or a repair) of the current surface off the GUI
  // thread and shows its result with its quality report. False when it did
  // not complete.
  bool runSurfaceStep(const QString& title,
                      const std::function<pcl::PolygonMesh(const core::Progress&)>& make,
                      double searchRadius);
  void drawBorders();
  void lightWithNormals(const std::string& id);
  void showNormals(core::NormalCloud::Ptr shown);
  void drawCurrentCloud();
  void addShadedCloud();
  void thinWhileTurning(const std::string& id);
  // How long the normals are drawn: a few point spacings.
  double normalLength() const;
  void tellStatus(const QString& text);
  // Asks what to do with a surface or a changed cloud not saved yet before
  // `before` (e.g. "closing the window"): save it, discard it, or cancel.
  // True when the work may be set aside.
  bool maySetWorkAside(const QString& before);
  QStringList recentFiles() const;
  void rememberRecent(const QString& file);
  void fillRecentMenu();
  void openRecent(const QString& file);

  // Runs a long step off the GUI thread with the state-changing controls
  // disabled. True when it completed. A failure goes to reportFailure, else
  // to the console and a message box; a cancel changes nothing.
  bool runStep(const QString& title, const JobRunner::Work& work,
               const std::function<void(const QString&)>& reportFailure = {});
  void setControlsBusy(bool busy);

  void clearLeftViewport();
  void repaintScene();
  void setCountFields();
  void warn(const QString& text);
  QString startFolder() const;
  void rememberFolder(const QString& file);

  pcl::visualization::PCLVisualizer::Ptr viewer;
  core::Cloud::Ptr cloud;
  core::Cloud::Ptr cloud_prev;
  pcl::PolygonMesh mesh;
  core::Cloud::ConstPtr meshSource;  // the cloud the surface was made from
  double meshRadius = 0;             // its triangulation's search radius; 0 for others
  core::NormalCloud::Ptr normals;
  std::vector<core::surface::Edge> meshBorders;  // edges that only one face of the surface uses
  core::geometry::PointSpacing spacing;          // of the current cloud
  core::geometry::PointSpacing spacingPrev;      // of the previous one
  int v1 = 0;
  int v2 = 0;
  Ui::PCLViewer* ui;
  QString lastFolder;  // where the open and save dialogs start
  JobRunner* runner;
  QMenu* recentMenu;
  std::vector<std::pair<QObject*, bool>> enabledBeforeStep;
  bool closeWhenStepEnds = false;
  bool unsavedWork = false;  // a smoothing or a surface made since the last open or save
  // The values last used in each dialog, given back the next time it opens.
  core::SmoothingParams smoothingParams;
  core::TriangulationParams triangulationParams;
  core::PoissonParams poissonParams;
  core::HoleFillingParams holeFillingParams;

  friend class PCLViewerProbe;  // lets the tests read and drive the state
};
