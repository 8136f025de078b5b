#include "gf3.h"

#include "core/pipeline/parameter_suggestion.h"
#include "forecast_text.h"
#include "radius_box.h"
#include "ui_gf3.h"
#include "value_check.h"

GF3::GF3(QWidget* parent) : QDialog(parent), ui(new Ui::GF3) {
  ui->setupUi(this);
  setWindowTitle("Greedy Fast Triangulation");
  makeRadiusBox(ui->doubleSpinBoxSearchRadius);
  // The core takes any MU above 0: the least the box can show.
  ui->doubleSpinBoxMU->setMinimum(0.01);
  ui->doubleSpinBoxMaximumNearestNeigbors->setDecimals(0);
  ui->doubleSpinBoxMaximumNearestNeigbors->setRange(core::TriangulationParams::kLeastNeighbours,
                                                    1000);
  check = new ValueCheck(ui->gridLayout);
  check->watch(ui->doubleSpinBoxSearchRadius, "The search radius");
  check->watch(ui->doubleSpinBoxMU, "MU");
  check->watch(ui->doubleSpinBoxMaximumNearestNeigbors, "Maximum Nearest Neighbors");
  check->watch(ui->doubleSpinBoxMaximumSurfaceAngle, "The maximum surface angle");
  check->watch(ui->doubleSpinBoxMinimumAngle, "The minimum angle");
  check->watch(ui->doubleSpinBoxMaximumAngle, "The maximum angle");
  setParameters(core::TriangulationParams());
  ui->pushButtonSuggest->setEnabled(false);
  for (QDoubleSpinBox* box : {ui->doubleSpinBoxSearchRadius, ui->doubleSpinBoxMU,
                              ui->doubleSpinBoxMaximumNearestNeigbors})
    connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this, &GF3::showForecast);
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
  if (!check->accept(parameters().validate())) return;
  finishPressed = true;
  close();
}

// Every box goes back to its default value.
void GF3::on_pushButtonDefaults_clicked() {
  setParameters(core::TriangulationParams());
}

void GF3::setSpacing(const core::geometry::PointSpacing& measured) {
  spacing = measured;
  ui->pushButtonSuggest->setEnabled(spacing.median > 0);
}

void GF3::setForecaster(
    std::function<core::pipeline::RunForecast(const core::TriangulationParams&)> forecast) {
  forecaster = std::move(forecast);
  showForecast();
}

void GF3::on_pushButtonSuggest_clicked() {
  setParameters(core::pipeline::suggestTriangulation(parameters(), spacing));
}

void GF3::showForecast() {
  if (forecaster) ui->labelForecast->setText(forecastText(forecaster(parameters())));
}
