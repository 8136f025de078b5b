#pragma once

#include <pcl/PolygonMesh.h>

#include <QDialog>
#include <QString>

#include "core/cloud.h"
#include "core/processing.h"

namespace Ui {
class GF3;
}

// Asks for the seven parameters of the greedy projection triangulation and
// reconstructs a surface from its own copy of a cloud when "Finish" is pressed.
class GF3 : public QDialog {
  Q_OBJECT

 public:
  explicit GF3(QWidget* parent = nullptr);
  ~GF3() override;

  void setCloud(core::Cloud::Ptr input);
  pcl::PolygonMesh getMesh() { return mesh; }
  // The parameters as the boxes hold them.
  core::TriangulationParams parameters() const;
  // Why the last run was refused or failed; empty when it was not.
  QString getError() const { return error; }

 private slots:
  void on_pushButton_pressed();

 private:
  Ui::GF3* ui;
  core::Cloud::Ptr cloud;
  pcl::PolygonMesh mesh;
  QString error;
};
