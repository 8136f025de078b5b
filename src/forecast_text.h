#pragma once

#include <QString>

#include "core/pipeline/run_forecast.h"

// A line or two for a dialog: the neighbours a point finds, and the
// forecast's advice (an empty result, a long run) when it has any.
QString forecastText(const core::pipeline::RunForecast& forecast);
