/*
 * Sets up the dialog only through the arguments to its base class.
 */
#include "closed_surface.h"

ClosedSurface::ClosedSurface(QWidget* parent)
    : ParameterDialogFor({"Closed surface", {{"orientTowardsViewpoint", "checkBoxViewpoint"}}},
                         parent) {}
