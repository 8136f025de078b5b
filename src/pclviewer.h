#pragma once

#include <pcl/visualization/pcl_visualizer.h>

#include <QMainWindow>
#include <QString>

#include "core/cloud.h"

namespace Ui {
class PCLViewer;
}

// The main window: the current and previous cloud, the last reconstructed
// mesh, the normals on display, and the two-viewport 3D scene.
class PCLViewer : public QMainWindow {
  Q_OBJECT

 public:
  explicit PCLViewer(QWidget* parent = nullptr);
  ~PCLViewer() override;

 private slots:
  void on_actionOpen_file_triggered();
  void on_actionSave_file_triggered();
  void on_pushButtonMLS_pressed();
  void on_pushButtonGreedy_pressed();
  void on_checkBox_clicked();
  void on_pushButtonBack_pressed();

 private:
  // Makes newCloud current (keeping the replaced cloud as the previous one),
  // refreshes the counts and draws it in the left viewport.
  void updateCloudView(core::Cloud::Ptr newCloud);
  // Stores and draws a reconstructed mesh; the clouds are left alone.
  void updateMeshView(pcl::PolygonMesh newMesh);
  void computeNormals(core::Cloud::Ptr input);
  void showNormals(core::NormalCloud::Ptr shown);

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
  core::NormalCloud::Ptr normals;
  int v1 = 0;
  int v2 = 0;
  Ui::PCLViewer* ui;
  QString lastFolder;  // where the open and save dialogs start

  friend class PCLViewerProbe;  // lets the tests read and drive the state
};
