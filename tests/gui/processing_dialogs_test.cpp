/*
 * Drives the real main window through its triangulation and smoothing dialogs with simulated keys
 * and presses, then checks the cloud, mesh, panel texts and drawn pixels that come out. Clouds go
 * in through a PLY file and the open menu, so the tests compare against the cloud the window
 * loaded rather than the one they generated. The dialogs are modal, so what happens inside them is
 * written as ModalScript steps that run while the opening press is still waiting. Code after run()
 * sees the finished result, which is also why steps can capture locals by reference.
 */
#include <gtest/gtest.h>
#include <pcl/conversions.h>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "core/geometry/point_spacing.h"
#include "core/io/ply_writer.h"
#include "gf3.h"
#include "gui_support.h"
#include "mls.h"
#include "support/fixtures.h"

namespace {

// The order matters: the default and last-value checks compare the texts of these boxes as lists
// in this sequence. findChild matches object names exactly, so the spelling has to stay as it is
// in the dialogs.
const char* const kBoxes[] = {
    "doubleSpinBoxSearchRadius",           "doubleSpinBoxMU",
    "doubleSpinBoxMaximumNearestNeigbors", "doubleSpinBoxMaximumSurfaceAngle",
    "doubleSpinBoxMinimumAngle",           "doubleSpinBoxMaximumAngle"};

// gtest's ASSERT macros work only in functions returning void, so a missing box is recorded under
// its name and null is returned.
QDoubleSpinBox* box(QWidget* dialog, const char* name) {
  auto* found = dialog->findChild<QDoubleSpinBox*>(name);
  EXPECT_NE(found, nullptr) << name;
  return found;
}

// Types a value into a spin box as a user would.
void type(QDoubleSpinBox* spin, const QString& text) {
  // Selecting the old text first makes the keys replace it instead of being inserted into it.
  spin->selectAll();
  QTest::keyClicks(spin, text);
  // Turns the text into the box's value now, without waiting for Enter or a loss of focus, so
  // parameters read straight afterwards include it.
  spin->interpretText();
}

// Both dialogs name their "Finish" button "pushButton", so one lookup serves triangulation and
// smoothing.
QWidget* finish(QWidget* dialog) {
  return dialog->findChild<QPushButton*>("pushButton");
}

class Processing : public ::testing::Test {
 protected:
  void SetUp() override {
    window.show();
    // Frames and mouse events need a window that is on screen. A failed ASSERT in SetUp keeps
    // gtest from running the test body.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  void open(const core::Cloud& cloud) {
    // The same file name is reused, so a second open() in one test overwrites the first cloud's
    // file before loading it.
    fixtures::writeFile(dir.file("in.ply"), core::io::formatAsciiPly(cloud, {}));
    openThroughMenu(window, QString::fromStdString(dir.file("in.ply")));
  }
  // Opens the triangulation dialog, lets `fill` set it up, then presses "Finish".
  void reconstruct(const std::function<void(QWidget*)>& fill) {
    ModalScript()
        .then([&](QWidget* dialog) {
          fill(dialog);
          // A press without a release is enough, because the dialogs act on the press.
          QTest::mousePress(finish(dialog), Qt::LeftButton);
        })
        .run([&] { pressButton(probe.ui().pushButtonGreedy); });
  }

  // Presses `button`, types `value` into the dialog's box `name`, presses
  // "Finish" and returns the warning that follows.
  SeenMessage finishExpectingWarning(QWidget* button, const char* name, const char* value) {
    // The steps follow the order in which the modals open: first the dialog, then the warning. If
    // no warning comes, the text stays empty and the caller's check on its wording fails.
    SeenMessage seen;
    ModalScript()
        .then([&](QWidget* dialog) {
          type(box(dialog, name), value);
          QTest::mousePress(finish(dialog), Qt::LeftButton);
        })
        .then(readWarning(seen))
        .run([&] { pressButton(button); });
    return seen;
  }

  fixtures::TempDir dir;
  PCLViewer window;
  // Holds a reference to window, so it has to be declared after it.
  PCLViewerProbe probe{window};
};

}  // namespace

TEST_F(Processing, TriangulationDialogOpensOnItsDefaultsThenOnTheLastValues) {
  open(*fixtures::makeSphere(500, 1.0f));
  // Round 0 sees the defaults and types 150, 0.2 and 45; round 1 must open on those three values,
  // with the other three boxes unchanged.
  for (int round = 0; round < 2; ++round) {
    QStringList shown;
    // Starts as true so that the check below fails if the step never ran.
    bool checked = true;
    QString title;
    core::TriangulationParams typed;
    reconstruct([&](QWidget* dialog) {
      title = dialog->windowTitle();
      for (const char* name : kBoxes) shown << box(dialog, name)->text();
      checked = dialog->findChild<QCheckBox*>("checkBoxNormal")->isChecked();
      EXPECT_EQ(box(dialog, "doubleSpinBoxMaximumNearestNeigbors")->maximum(), 1000);
      EXPECT_EQ(box(dialog, "doubleSpinBoxSearchRadius")->maximum(), 10000);
      EXPECT_EQ(box(dialog, "doubleSpinBoxSearchRadius")->minimum(), 0.0001);
      EXPECT_EQ(box(dialog, "doubleSpinBoxMU")->maximum(), 99.99);
      type(box(dialog, "doubleSpinBoxMaximumNearestNeigbors"), "150");
      type(box(dialog, "doubleSpinBoxSearchRadius"), "0.2");
      type(box(dialog, "doubleSpinBoxMaximumAngle"), "45");
      // Read inside the step, while the dialog is certain to exist. The cast is unchecked and
      // relies on the triangulation button opening a GF3.
      typed = static_cast<GF3*>(dialog)->parameters();
    });
    EXPECT_EQ(title, "Greedy Fast Triangulation");
    if (round == 0)
      EXPECT_EQ(shown, (QStringList{"0.0300", "2.50", "100", "0.79", "0.17", "2.09"}));
    else
      EXPECT_EQ(shown, (QStringList{"0.2000", "2.50", "150", "0.79", "0.17", "45.00"}));
    EXPECT_FALSE(checked);
    EXPECT_EQ(typed.maximumNearestNeighbors, 150);
    if (round == 1) {  // "Defaults" puts every box back
      // These dialogs are built directly and never run modally, so they need no script. They are
      // first given values other than the defaults; otherwise the button could do nothing and
      // still pass.
      GF3 again;
      again.setParameters(typed);
      clickButton(again.findChild<QPushButton*>("pushButtonDefaults"));
      QStringList restored;
      for (const char* name : kBoxes) restored << box(&again, name)->text();
      EXPECT_EQ(restored, (QStringList{"0.0300", "2.50", "100", "0.79", "0.17", "2.09"}));
      MLS smoothing;
      smoothing.setParameters(core::SmoothingParams{0.5, 0});
      clickButton(smoothing.findChild<QPushButton*>("pushButtonDefaults"));
      EXPECT_EQ(box(&smoothing, "doubleSpinBoxSearchRadius")->text(), "0.0300");
    }
    EXPECT_DOUBLE_EQ(typed.maximumAngle, 45.0);  // radians, as typed
    EXPECT_DOUBLE_EQ(typed.searchRadius, 0.2);
  }
}

TEST_F(Processing, ReconstructsASphereIntoAClosedSurface) {
  open(*fixtures::makeSphere(3000, 1.0f));
  reconstruct([](QWidget* dialog) { type(box(dialog, "doubleSpinBoxSearchRadius"), "0.2"); });
  const std::size_t triangles = probe.mesh().polygons.size();
  // A closed triangulated surface over V points has 2V - 4 triangles, here 2 * 3000 - 4 = 5996.
  // The lower bound of 5400 leaves room for a few holes, and more than 6000 would mean overlapping
  // triangles.
  EXPECT_GT(triangles, 5400u);
  EXPECT_LE(triangles, 6000u);
  EXPECT_EQ(probe.ui().lineEditPointsTri->text(),
            "Number of triangles: " + QString::number(triangles));
  pcl::PointCloud<pcl::PointXYZ> vertices;
  pcl::fromPCLPointCloud2(probe.mesh().cloud, vertices);
  // Vertex i of the mesh must be point i of the cloud, in the same order. The size is asserted
  // first so that the loop indexes both within range.
  ASSERT_EQ(vertices.size(), probe.cloud().size());
  for (std::size_t i = 0; i < vertices.size(); ++i) ASSERT_EQ(vertices[i].y, probe.cloud()[i].y);
  const QImage surface = probe.frame();
  EXPECT_GT(shareNotOf(surface, leftScene, kBlack), 0.1) << "a filled surface";
  // Lit with its normals: bright where it faces the light, darker towards
  // the rim, without the facets of flat shading.
  std::vector<int> levels;
  const QRect left = leftScene(surface);
  // QRect's bottom() and right() are the last row and column inside it, hence <= in both loops.
  for (int y = left.top(); y <= left.bottom(); ++y)
    for (int x = left.left(); x <= left.right(); ++x)
      if (const int v = qGray(surface.pixel(x, y)); v > 10) levels.push_back(v);
  std::sort(levels.begin(), levels.end());
  // Also guards the indexing below, which needs a filled list.
  ASSERT_GT(levels.size(), 1000u);
  // Compares the 95th and 5th percentiles, so a few stray pixels cannot decide the result: with
  // 2000 levels these are entries 1900 and 100. The near-black background was left out above, so
  // the spread comes from the surface itself.
  EXPECT_GT(levels[levels.size() * 95 / 100] - levels[levels.size() / 20], 60);

  // Closing the dialog without "Finish" changes nothing.
  ModalScript().then(rejectDialog()).run([&] { pressButton(probe.ui().pushButtonGreedy); });
  EXPECT_EQ(probe.mesh().polygons.size(), triangles);

  // No neighbours: refused in the dialog with the reason, and the mesh stays.
  QString refused;
  ModalScript()
      .then([&](QWidget* dialog) {
        QDoubleSpinBox* neighbours = box(dialog, "doubleSpinBoxMaximumNearestNeigbors");
        neighbours->selectAll();
        // Unlike type(), this does not call interpretText, so making a value of the text is left
        // to the box and the dialog.
        QTest::keyClicks(neighbours, "0.99");
        QTest::mousePress(finish(dialog), Qt::LeftButton);
        // The reason counts only while the dialog is still open; had the press been accepted,
        // refused would stay empty and the check below would fail.
        if (auto* line = dialog->findChild<QLabel*>("labelRefused"); line && dialog->isVisible())
          refused = line->text();
        // A refused dialog stays open, so it has to be closed for run() to return. Queuing the
        // call lets this step finish first.
        QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
      })
      .run([&] { pressButton(probe.ui().pushButtonGreedy); });
  EXPECT_TRUE(refused.contains("Maximum Nearest Neighbors")) << refused.toStdString();
  EXPECT_EQ(probe.mesh().polygons.size(), triangles);
  EXPECT_EQ(probe.ui().lineEditPointsTri->text(),
            "Number of triangles: " + QString::number(triangles));

  // A run that makes no triangles says so and changes nothing.
  const SeenMessage none = finishExpectingWarning(probe.ui().pushButtonGreedy,
                                                  "doubleSpinBoxMaximumNearestNeigbors", "2");
  EXPECT_TRUE(none.text.contains("made no triangles")) << none.text.toStdString();
  EXPECT_EQ(probe.ui().lineEditPointsTri->text(),
            "Number of triangles: " + QString::number(triangles));
  EXPECT_EQ(probe.mesh().polygons.size(), triangles);
  EXPECT_TRUE(statusText(window).contains("made no triangles"));
}

TEST_F(Processing, SmoothingReplacesTheCloudAndBackRestoresIt) {
  auto noisy = fixtures::makeSphere(2000, 1.0f, 0.02f);
  open(*noisy);
  // A copy, because probe.cloud() refers to the window's current cloud, which smoothing replaces.
  const core::Cloud opened = probe.cloud();
  double radius = 0;
  QString title, shown;
  ModalScript()
      .then([&](QWidget* dialog) {
        title = dialog->windowTitle();
        shown = box(dialog, "doubleSpinBoxSearchRadius")->text();
        type(box(dialog, "doubleSpinBoxSearchRadius"), "0.25");
        radius = static_cast<MLS*>(dialog)->parameters().searchRadius;
        QTest::mousePress(finish(dialog), Qt::LeftButton);
        EXPECT_FALSE(dialog->isVisible()) << "the dialog closes on the press";
      })
      .run([&] { pressButton(probe.ui().pushButtonMLS); });
  EXPECT_EQ(title, "Moving Least Squares");
  EXPECT_EQ(shown, "0.0300");
  EXPECT_DOUBLE_EQ(radius, 0.25);
  // The step must move the opened cloud into the previous slot and make a new current one; point
  // 10 serves as the sample for both.
  EXPECT_EQ(probe.previous().points[10].x, opened.points[10].x);
  EXPECT_NE(probe.cloud().points[10].x, opened.points[10].x);

  pressButton(probe.ui().pushButtonBack);
  EXPECT_EQ(probe.cloud().points[10].x, opened.points[10].x);
  EXPECT_EQ(probe.ui().lineEditPoints_act->text(), "Actual number of points: 2000");
  EXPECT_EQ(probe.ui().lineEditPoints->text(), "Original number of points: 2000");

  // A radius far below the point spacing would leave no points: the warning
  // says so and the cloud and its history stay.
  const core::Cloud* before = probe.cloudIdentity();
  // 2000 points on a unit sphere have about 12.57 / 2000 = 0.0063 of area each, so they lie
  // roughly 0.08 apart, eight times this radius.
  const SeenMessage empty =
      finishExpectingWarning(probe.ui().pushButtonMLS, "doubleSpinBoxSearchRadius", "0.01");
  EXPECT_TRUE(empty.text.contains("left no points")) << empty.text.toStdString();
  EXPECT_EQ(probe.cloudIdentity(), before);
  EXPECT_EQ(probe.cloud().size(), 2000u);
  EXPECT_EQ(probe.ui().lineEditPoints_act->text(), "Actual number of points: 2000");
  // Bare points cover very few pixels, so the threshold is only 0.05 % of the region.
  EXPECT_GT(shareNotOf(probe.frame(), leftScene, kBlack), 0.0005) << "the points are still drawn";

  // Closed without "Finish": nothing changes, the history included.
  probe.updateCloudView(fixtures::makeFlatPatch(5, 0.1f));
  // The patch's 5 * 5 = 25 points are now current and the 2000 are previous. Had the rejected
  // dialog recorded a step, previous would no longer hold 2000.
  ModalScript().then(rejectDialog()).run([&] { pressButton(probe.ui().pushButtonMLS); });
  EXPECT_EQ(probe.cloud().size(), 25u);
  EXPECT_EQ(probe.previous().size(), 2000u);
}

TEST_F(Processing, NormalsAreDrawnAndRemoved) {
  open(*fixtures::makeSphere(3000, 0.5f));
  const double pointsOnly = shareNotOf(probe.frame(), leftScene, kBlack);
  clickButton(probe.ui().checkBox);
  ASSERT_TRUE(probe.ui().checkBox->isChecked());
  EXPECT_EQ(probe.normals().size(), 3000u);
  const double withNormals = shareNotOf(probe.frame(), leftScene, kBlack);
  EXPECT_GT(withNormals, pointsOnly * 1.2) << pointsOnly;
  // The normals of a sphere point along its radius, towards the origin.
  const auto& n = probe.normals().points[100];
  const auto& p = probe.cloud().points[100];
  // For a unit normal pointing straight inwards the product is minus the sphere's radius, -0.5.
  // The bound of -0.45 allows a tilt of about 26 degrees.
  EXPECT_LT(n.normal_x * p.x + n.normal_y * p.y + n.normal_z * p.z, -0.45);

  clickButton(probe.ui().checkBox);
  EXPECT_FALSE(probe.ui().checkBox->isChecked());
  EXPECT_NEAR(shareNotOf(probe.frame(), leftScene, kBlack), pointsOnly, pointsOnly * 0.05);
  // Showing normals is not a change of the cloud, so the history still holds the opened points.
  EXPECT_EQ(probe.previous().size(), 3000u);

  // Back removes the normals, and the tick with them.
  clickButton(probe.ui().checkBox);
  pressButton(probe.ui().pushButtonBack);
  EXPECT_FALSE(probe.ui().checkBox->isChecked());
  EXPECT_NEAR(shareNotOf(probe.frame(), leftScene, kBlack), pointsOnly, pointsOnly * 0.05);
}

// The command-line tool starts from the dialogs' values and writes the same
// file as "Save file" after the same steps.
TEST_F(Processing, CommandLineToolMatchesTheWindow) {
  // Default-constructed core parameters are compared field by field with those of untouched
  // dialogs, so a default changed on one side alone fails here.
  const core::TriangulationParams cli;
  GF3 gf3window;
  const core::TriangulationParams shown = gf3window.parameters();
  EXPECT_DOUBLE_EQ(shown.searchRadius, cli.searchRadius);
  EXPECT_DOUBLE_EQ(shown.mu, cli.mu);
  EXPECT_EQ(shown.maximumNearestNeighbors, cli.maximumNearestNeighbors);
  EXPECT_DOUBLE_EQ(shown.maximumSurfaceAngle, cli.maximumSurfaceAngle);
  EXPECT_DOUBLE_EQ(shown.minimumAngle, cli.minimumAngle);
  EXPECT_DOUBLE_EQ(shown.maximumAngle, cli.maximumAngle);
  EXPECT_EQ(shown.normalConsistency, cli.normalConsistency);
  EXPECT_DOUBLE_EQ(MLS().parameters().searchRadius, core::SmoothingParams().searchRadius);

  openThroughMenu(window, EXAMPLE_PLY);
  // Smoothing comes before triangulation, with the same 0.1 and 0.2 that the command below passes.
  ModalScript()
      .then([](QWidget* dialog) {
        type(box(dialog, "doubleSpinBoxSearchRadius"), "0.1");
        QTest::mousePress(finish(dialog), Qt::LeftButton);
      })
      .run([&] { pressButton(probe.ui().pushButtonMLS); });
  reconstruct([](QWidget* dialog) { type(box(dialog, "doubleSpinBoxSearchRadius"), "0.2"); });
  saveThroughMenu(window, QString::fromStdString(dir.file("window.ply")));

  // EXAMPLE_PLY is joined to the neighbouring text by the preprocessor's literal concatenation, so
  // it must be defined as a string literal.
  const std::string command = std::string(CLI_PATH) +
                              " --smooth 0.1 --radius 0.2 " EXAMPLE_PLY " " + dir.file("cli.ply") +
                              " 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string fromWindow = fixtures::readFile(dir.file("window.ply"));
  // Keeps two empty results from passing as equal.
  EXPECT_GT(fromWindow.size(), 1000u);
  // EXPECT_TRUE on the comparison, rather than EXPECT_EQ, avoids printing two whole PLY files on a
  // failure.
  EXPECT_TRUE(fromWindow == fixtures::readFile(dir.file("cli.ply")));
}

// The spacing shows beside the counts, "Suggest" fills the radius from it,
// the dialog tells what a run will give, and the reconstruction reports its
// quality and can show its borders.
TEST_F(Processing, ParametersFromTheDataAndTheQualityOfTheResult) {
  open(*fixtures::makeSphere(3000, 1.0f));
  EXPECT_TRUE(probe.ui().lineEditSpacing->text().startsWith("Point spacing: "))
      << probe.ui().lineEditSpacing->text().toStdString();
  QString forecast;
  reconstruct([&](QWidget* dialog) {
    auto* suggest = dialog->findChild<QPushButton*>("pushButtonSuggest");
    // Inside a lambda, a failed ASSERT leaves only the lambda; reconstruct() still presses
    // "Finish" and the test goes on.
    ASSERT_TRUE(suggest->isEnabled());
    clickButton(suggest);
    EXPECT_NE(box(dialog, "doubleSpinBoxSearchRadius")->text(), "0.0300");
    forecast = dialog->findChild<QLabel*>("labelForecast")->text();
  });
  EXPECT_TRUE(forecast.contains("neighbours per point")) << forecast.toStdString();
  EXPECT_GE(probe.mesh().polygons.size(), 1.9 * 3000);
  EXPECT_FALSE(probe.ui().labelReport->text().isEmpty());

  // A closed sphere has no border to show.
  auto bordersShown = [&] {
    const QImage frame = probe.frame();
    int count = 0;
    for (int y = 0; y < frame.height(); ++y)
      for (int x = 0; x < frame.width() / 2; ++x) {
        const QColor c = frame.pixelColor(x, y);
        // Counts pixels of the magenta border colour: strong red, little green and a fair amount
        // of blue. White points fail on green, and the black background fails on red.
        count += c.red() > 200 && c.green() < 100 && c.blue() > 120;
      }
    return count;
  };
  clickButton(probe.ui().checkBoxBorders);
  ASSERT_TRUE(probe.ui().checkBoxBorders->isChecked());
  EXPECT_EQ(bordersShown(), 0);

  // An open patch has a border all round.
  open(*fixtures::makeFlatPatch(30, 0.1f));
  // The borders box is still ticked from the sphere, so this surface shows its border without
  // another click; the click further down unticks it.
  reconstruct([&](QWidget* dialog) { type(box(dialog, "doubleSpinBoxSearchRadius"), "0.25"); });
  ASSERT_GT(probe.mesh().polygons.size(), 1000u);
  // Setting KEEP_FRAMES to a folder saves the frame there for inspection; it does not affect the
  // outcome.
  if (const char* keep = std::getenv("KEEP_FRAMES"))
    probe.frame().save(QString(keep) + "/borders.png");
  EXPECT_GT(bordersShown(), 50);
  clickButton(probe.ui().checkBoxBorders);
  EXPECT_EQ(bordersShown(), 0);

  // A radius of a scan in metres reaches the run as typed.
  const SeenMessage none =
      finishExpectingWarning(probe.ui().pushButtonGreedy, "doubleSpinBoxSearchRadius", "0.0025");
  // The message has to keep four decimals: rounded to two, 0.0025 would read 0.00.
  EXPECT_TRUE(none.text.contains("search radius of 0.0025")) << none.text.toStdString();
}

// A radius remembered from a small cloud, on a cloud a million times larger:
// the dialog says so, and Suggest fills a radius beyond the box's usual
// range instead of cutting it to fit.
TEST_F(Processing, ARadiusFromAnotherScaleIsFlaggedAndSuggestionsAreNotCut) {
  open(*fixtures::makeSphere(2000, 1.0e6f));
  // Measured from the loaded cloud, so that the suggestion can be judged as a multiple of the
  // spacing, whatever the scale.
  const double spacing = core::geometry::measurePointSpacing(probe.cloud()).median;
  QString before, after;
  double suggested = 0;
  ModalScript()
      .then([&](QWidget* dialog) {
        before = dialog->findChild<QLabel*>("labelForecast")->text();
        QTest::mouseClick(dialog->findChild<QPushButton*>("pushButtonSuggest"), Qt::LeftButton);
        after = dialog->findChild<QLabel*>("labelForecast")->text();
        suggested = dialog->findChild<QDoubleSpinBox*>("doubleSpinBoxSearchRadius")->value();
        // Only the dialog's texts and the suggested value matter here, so it is closed without
        // running a reconstruction.
        QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
      })
      .run([&] { pressButton(probe.ui().pushButtonGreedy); });
  EXPECT_TRUE(before.contains("may suit another cloud's scale")) << before.toStdString();
  EXPECT_FALSE(after.contains("another cloud's scale")) << after.toStdString();
  // At this scale neighbouring points lie roughly 80000 apart, so a suggestion cut to the usual
  // 10000 would reach no neighbour. The next two checks accept 2 to 12 spacings.
  EXPECT_GT(suggested, 10000) << "beyond the box's usual maximum";
  EXPECT_GT(suggested / spacing, 2);
  EXPECT_LT(suggested / spacing, 12);
}
