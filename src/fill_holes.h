#pragma once

#include "core/params.h"
#include "parameter_dialog.h"

// Asks how large a hole of the surface may be to be filled.
class FillHoles : public ParameterDialogFor<core::HoleFillingParams> {
 public:
  explicit FillHoles(QWidget* parent = nullptr);
};
