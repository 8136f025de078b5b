/*
 * Builds the hole filling form from just a title and parent.
 */
#include "fill_holes.h"

FillHoles::FillHoles(QWidget* parent) : ParameterDialogFor({"Fill holes"}, parent) {}
