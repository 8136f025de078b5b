#pragma once

#include "core/geometry/normals.h"
#include "parameter_dialog.h"

// Asks for the seven parameters of the greedy projection triangulation.
class GF3 : public ParameterDialogFor<core::TriangulationParams> {
 public:
  explicit GF3(QWidget* parent = nullptr);
};
