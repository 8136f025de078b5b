// A path of any length shows in the panel's label on a few lines, with the
// file's name kept and the whole path in the tool tip.
#include "path_label.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QRegularExpression>
#include <ostream>

namespace {

struct PathCase {
  const char* name;
  QString path;
  QString shownEnd;  // how the label's text ends
  bool whole;        // shown without shortening
};

void PrintTo(const PathCase& c, std::ostream* os) {
  *os << c.name;
}

class PathLabel : public testing::TestWithParam<PathCase> {};

const QString kLongName = QString("scan_").repeated(20) + ".ply";

INSTANTIATE_TEST_SUITE_P(
    Paths, PathLabel,
    testing::Values(
        PathCase{"short", "/data/scan.ply", "scan.ply", true},
        PathCase{"deep", QString("/a folder with a long name").repeated(12) + "/scan.ply",
                 "a long name/scan.ply", false},
        PathCase{"wide_folder", "/" + QString("x").repeated(200) + "/scan.ply", "/scan.ply", false},
        PathCase{"wide_name", "/data/" + kLongName, ".ply", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(PathLabel, FitsOnThreeLinesAndKeepsTheWholePathInTheTip) {
  const PathCase& c = GetParam();
  const int width = 261;
  QLabel label;
  label.setWordWrap(true);
  showPath(&label, "File path: ", c.path, width);
  const QString shown = label.text().remove(QChar(0x200B));
  EXPECT_EQ(label.toolTip(), c.path);
  EXPECT_TRUE(shown.startsWith("File path: ")) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith(c.shownEnd)) << shown.toStdString();
  EXPECT_EQ(shown == "File path: " + c.path, c.whole) << shown.toStdString();
  // Independently of how the text was chosen: it takes at most three lines
  // at the panel's width, and no word is wider than that.
  EXPECT_LE(label.heightForWidth(width), 3 * label.fontMetrics().lineSpacing());
  for (const QString& word : label.text().split(QRegularExpression("[\\s\\x{200B}]+")))
    EXPECT_LE(label.fontMetrics().horizontalAdvance(word), width) << word.toStdString();
}

}  // namespace
