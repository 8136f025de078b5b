#pragma once

#include "core/geometry/normals.h"
#include "parameter_dialog.h"

// Asks for the search radius of the moving least squares smoothing.
class MLS : public ParameterDialogFor<core::SmoothingParams> {
 public:
  explicit MLS(QWidget* parent = nullptr);
};
