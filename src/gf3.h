#pragma once

#include <QDialog>
#include <functional>

#include "core/geometry/point_spacing.h"
#include "core/params.h"
#include "core/pipeline/run_forecast.h"

namespace Ui {
class GF3;
}
class ValueCheck;

// Asks for the seven parameters of the greedy projection triangulation. It
// only collects them; the window reconstructs once "Finish" closes it.
class GF3 : public QDialog {
  Q_OBJECT

 public:
  explicit GF3(QWidget* parent = nullptr);
  ~GF3() override;

  void setParameters(const core::TriangulationParams& params);
  // The parameters as the boxes hold them.
  core::TriangulationParams parameters() const;
  // What "Suggest" bases its values on.
  void setSpacing(const core::geometry::PointSpacing& spacing);
  // Called as the values change, to tell what the run will give.
  void setForecaster(
      std::function<core::pipeline::RunForecast(const core::TriangulationParams&)> forecaster);
  // True when the dialog was closed with "Finish".
  bool finished() const { return finishPressed; }

 private slots:
  void on_pushButton_pressed();
  void on_pushButtonDefaults_clicked();
  void on_pushButtonSuggest_clicked();
  void showForecast();

 private:
  Ui::GF3* ui;
  ValueCheck* check;
  core::TriangulationParams shown;  // the values no box holds
  bool finishPressed = false;
  core::geometry::PointSpacing spacing;
  std::function<core::pipeline::RunForecast(const core::TriangulationParams&)> forecaster;
};
