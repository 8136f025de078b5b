#include "gf3.h"

#include <pcl/common/io.h>

#include <cmath>

#include "busy_cursor.h"
#include "core/processing.h"
#include "ui_gf3.h"

GF3::GF3(QWidget* parent) : QDialog(parent), ui(new Ui::GF3) {
  ui->setupUi(this);
  setWindowTitle("Greedy Fast Triangulation");
  ui->doubleSpinBoxSearchRadius->setValue(0.025);
  ui->doubleSpinBoxSearchRadius->setMaximum(1000);
  ui->doubleSpinBoxMU->setValue(2.5);
  ui->doubleSpinBoxMaximumNearestNeigbors->setMaximum(1000);
  ui->doubleSpinBoxMaximumNearestNeigbors->setValue(100);
  ui->doubleSpinBoxMaximumSurfaceAngle->setValue(M_PI / 4);
  ui->doubleSpinBoxMinimumAngle->setValue(M_PI / 18);
  ui->doubleSpinBoxMaximumAngle->setValue(2 * M_PI / 3);
  cloud.reset(new core::Cloud);
}

GF3::~GF3() {
  delete ui;
}

void GF3::setCloud(core::Cloud::Ptr input) {
  core::copyCloud(*input, *cloud);
}

core::TriangulationParams GF3::parameters() const {
  core::TriangulationParams params;
  params.searchRadius = ui->doubleSpinBoxSearchRadius->value();
  params.mu = ui->doubleSpinBoxMU->value();
  params.maximumNearestNeighbors =
      static_cast<int>(ui->doubleSpinBoxMaximumNearestNeigbors->value());
  params.maximumSurfaceAngle = ui->doubleSpinBoxMaximumSurfaceAngle->value();
  params.minimumAngle = ui->doubleSpinBoxMinimumAngle->value();
  params.maximumAngle = ui->doubleSpinBoxMaximumAngle->value();
  params.normalConsistency = ui->checkBoxNormal->isChecked();
  return params;
}

void GF3::on_pushButton_pressed() {
  BusyCursor busy;
  try {
    mesh = core::triangulate(*cloud, parameters());
    error.clear();
  } catch (const std::exception& e) {
    error = QString::fromStdString(e.what());
  }
}
