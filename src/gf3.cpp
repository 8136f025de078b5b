#include "gf3.h"

#include "ui_gf3.h"

GF3::GF3(QWidget* parent) : QDialog(parent), ui(new Ui::GF3) {
  ui->setupUi(this);
  setWindowTitle("Greedy Fast Triangulation");
  ui->doubleSpinBoxSearchRadius->setMaximum(1000);
  ui->doubleSpinBoxMaximumNearestNeigbors->setMaximum(1000);
  setParameters(core::TriangulationParams());
}

GF3::~GF3() {
  delete ui;
}

void GF3::setParameters(const core::TriangulationParams& params) {
  shown = params;
  ui->doubleSpinBoxSearchRadius->setValue(params.searchRadius);
  ui->doubleSpinBoxMU->setValue(params.mu);
  ui->doubleSpinBoxMaximumNearestNeigbors->setValue(params.maximumNearestNeighbors);
  ui->doubleSpinBoxMaximumSurfaceAngle->setValue(params.maximumSurfaceAngle);
  ui->doubleSpinBoxMinimumAngle->setValue(params.minimumAngle);
  ui->doubleSpinBoxMaximumAngle->setValue(params.maximumAngle);
  ui->checkBoxNormal->setChecked(params.normalConsistency);
}

core::TriangulationParams GF3::parameters() const {
  core::TriangulationParams params = shown;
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
  finishPressed = true;
}

// Every box goes back to its default value.
void GF3::on_pushButtonDefaults_clicked() {
  setParameters(core::TriangulationParams());
}
