/*
 * Sets up the triangulation form: three boxes get fixed object names, suggestTriangulation
 * supplies the suggested values, and the radius, MU and neighbour count each refresh the forecast
 * when changed.
 */
#include "gf3.h"

#include "core/pipeline/parameter_suggestion.h"

GF3::GF3(QWidget* parent)
    : ParameterDialogFor({"Greedy Fast Triangulation",
                          // The names the boxes have always had.
                          {{"mu", "doubleSpinBoxMU"},
                           {"maximumNearestNeighbors", "doubleSpinBoxMaximumNearestNeigbors"},
                           {"normalConsistency", "checkBoxNormal"}},
                          true,
                          {"searchRadius", "mu", "maximumNearestNeighbors"}},
                         parent, core::pipeline::suggestTriangulation) {}
