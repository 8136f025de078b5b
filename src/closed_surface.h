#pragma once

#include "core/params.h"
#include "parameter_dialog.h"

// Asks for the parameters of the closed (Poisson) surface.
class ClosedSurface : public ParameterDialogFor<core::PoissonParams> {
 public:
  explicit ClosedSurface(QWidget* parent = nullptr);
};
