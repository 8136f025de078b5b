#pragma once

#include <QString>

class QLabel;

// Shows `prefix` and `path` in a wrapped label of `width` pixels on at most
// `maxLines` lines: the path may wrap after any separator, and when it is
// still too long its leading folders give way to "…", then the middle of
// the file name. The whole path stays in the tool tip.
void showPath(QLabel* label, const QString& prefix, const QString& path, int width,
              int maxLines = 3);
