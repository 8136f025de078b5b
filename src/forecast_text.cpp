#include "forecast_text.h"

QString forecastText(const core::pipeline::RunForecast& forecast) {
  QString text =
      QString("About %1 neighbours per point.").arg(forecast.medianNeighbours, 0, 'f', 0);
  // The advice says when the result will be empty or the run long.
  if (!forecast.advice.empty()) text += "\n" + QString::fromStdString(forecast.advice);
  return text;
}
