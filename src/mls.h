#pragma once

#include <QDialog>
#include <functional>

#include "core/geometry/point_spacing.h"
#include "core/params.h"
#include "core/pipeline/run_forecast.h"

namespace Ui {
class MLS;
}
class ValueCheck;

// Asks for the search radius of the moving least squares smoothing. It only
// collects the value; the window runs the smoothing once "Finish" closes it.
class MLS : public QDialog {
  Q_OBJECT

 public:
  explicit MLS(QWidget* parent = nullptr);
  ~MLS() override;

  void setParameters(const core::SmoothingParams& params);
  // The parameters as the box holds them.
  core::SmoothingParams parameters() const;
  // What "Suggest" bases its radius on.
  void setSpacing(const core::geometry::PointSpacing& spacing);
  // Called as the radius changes, to tell what the run will give.
  void setForecaster(
      std::function<core::pipeline::RunForecast(const core::SmoothingParams&)> forecaster);
  // True when the dialog was closed with "Finish".
  bool finished() const { return finishPressed; }

 private slots:
  void on_pushButton_pressed();
  void on_pushButtonDefaults_clicked();
  void on_pushButtonSuggest_clicked();
  void showForecast();

 private:
  Ui::MLS* ui;
  ValueCheck* check;
  core::SmoothingParams shown;  // the values the box does not hold
  bool finishPressed = false;
  core::geometry::PointSpacing spacing;
  std::function<core::pipeline::RunForecast(const core::SmoothingParams&)> forecaster;
};
