/*
 * Sets up the smoothing form, with suggestions and a forecast that follows the radius.
 */
#include "mls.h"

#include "core/pipeline/parameter_suggestion.h"

MLS::MLS(QWidget* parent)
    : ParameterDialogFor({"Moving Least Squares", {}, true, {"searchRadius"}}, parent,
                         core::pipeline::suggestSmoothing) {}
