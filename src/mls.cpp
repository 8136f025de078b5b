#include "mls.h"

#include "core/pipeline/parameter_suggestion.h"
#include "forecast_text.h"
#include "radius_box.h"
#include "ui_mls.h"
#include "value_check.h"

MLS::MLS(QWidget* parent) : QDialog(parent), ui(new Ui::MLS) {
  ui->setupUi(this);
  setWindowTitle("Moving Least Squares");
  makeRadiusBox(ui->doubleSpinBoxSearchRadius);
  check = new ValueCheck(ui->gridLayout);
  check->watch(ui->doubleSpinBoxSearchRadius, "The search radius");
  setParameters(core::SmoothingParams());
  ui->pushButtonSuggest->setEnabled(false);
  connect(ui->doubleSpinBoxSearchRadius, qOverload<double>(&QDoubleSpinBox::valueChanged), this,
          &MLS::showForecast);
}

MLS::~MLS() {
  delete ui;
}

void MLS::setParameters(const core::SmoothingParams& params) {
  shown = params;
  ui->doubleSpinBoxSearchRadius->setValue(params.searchRadius);
}

core::SmoothingParams MLS::parameters() const {
  core::SmoothingParams params = shown;
  params.searchRadius = ui->doubleSpinBoxSearchRadius->value();
  return params;
}

void MLS::on_pushButton_pressed() {
  if (!check->accept(parameters().validate())) return;
  finishPressed = true;
  close();
}

// Every box goes back to its default value.
void MLS::on_pushButtonDefaults_clicked() {
  setParameters(core::SmoothingParams());
}

void MLS::setSpacing(const core::geometry::PointSpacing& measured) {
  spacing = measured;
  ui->pushButtonSuggest->setEnabled(spacing.median > 0);
}

void MLS::setForecaster(
    std::function<core::pipeline::RunForecast(const core::SmoothingParams&)> forecast) {
  forecaster = std::move(forecast);
  showForecast();
}

void MLS::on_pushButtonSuggest_clicked() {
  setParameters(core::pipeline::suggestSmoothing(parameters(), spacing));
}

void MLS::showForecast() {
  if (forecaster) ui->labelForecast->setText(forecastText(forecaster(parameters())));
}
