#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include "core/io/ply_writer.h"
#include "gui_support.h"
#include "support/fixtures.h"

namespace {

// Everything a cancelled or refused step must leave as it was.
struct WindowState {
  const core::Cloud* cloud;
  const core::Cloud* previous;
  std::size_t triangles;
  QStringList fields;
  bool normalsTicked;
  QImage frame;

  static WindowState of(PCLViewerProbe& probe) {
    auto& ui = probe.ui();
    return {probe.cloudIdentity(),
            probe.previousIdentity(),
            probe.mesh().polygons.size(),
            {ui.lineEditName->text(), ui.lineEditPoints->text(), ui.lineEditPoints_act->text(),
             ui.lineEditPointsTri->text()},
            ui.checkBox->isChecked(),
            probe.frame()};
  }
};

void expectSame(const WindowState& before, const WindowState& after) {
  EXPECT_EQ(after.cloud, before.cloud);
  EXPECT_EQ(after.previous, before.previous);
  EXPECT_EQ(after.triangles, before.triangles);
  EXPECT_EQ(after.fields, before.fields);
  EXPECT_EQ(after.normalsTicked, before.normalsTicked);
  EXPECT_LT(shareNotOf(after.frame, leftScene, QColor(0, 0, 0)) -
                shareNotOf(before.frame, leftScene, QColor(0, 0, 0)),
            0.002)
      << "the view shows what it showed";
}

void type(QDoubleSpinBox* spin, const QString& text) {
  spin->selectAll();
  QTest::keyClicks(spin, text);
  spin->interpretText();
}

// Opens a dialog with `button`, types `radius` into its search radius box
// and presses "Finish".
std::function<void()> finishWithRadius(QWidget* button, const QString& radius) {
  return [button, radius] {
    ModalScript()
        .then([radius](QWidget* dialog) {
          type(dialog->findChild<QDoubleSpinBox*>("doubleSpinBoxSearchRadius"), radius);
          QTest::mousePress(dialog->findChild<QPushButton*>("pushButton"), Qt::LeftButton);
        })
        .run([button] { pressButton(button); });
  };
}

class LongSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  void open(const core::Cloud& cloud) {
    fixtures::writeFile(dir.file("in.ply"), core::io::formatAsciiPly(cloud, {}));
    openThroughMenu(window, QString::fromStdString(dir.file("in.ply")));
  }

  fixtures::TempDir dir;
  PCLViewer window;
  PCLViewerProbe probe{window};
};

}  // namespace

// Each long step, cancelled from its progress dialog, leaves the window
// exactly as it was, while the event loop kept turning.
TEST_F(LongSteps, CancelLeavesEverythingAsItWas) {
  open(*fixtures::makeSphere(2000000, 1.0f, 0.002f));
  auto& ui = probe.ui();
  const struct {
    const char* name;
    std::function<void()> start;
    const char* stage;
  } steps[] = {
      {"normals", [&] { clickButton(ui.checkBox); }, "normals"},
      {"smoothing", finishWithRadius(ui.pushButtonMLS, "0.03"), "smoothing"},
      {"reconstruction", finishWithRadius(ui.pushButtonGreedy, "0.01"),
       "reconstructing|normals|triangulating"},
      {"closed surface",
       [&] {
         ModalScript()
             .then([](QWidget* dialog) {
               QTest::mousePress(dialog->findChild<QPushButton*>("pushButton"), Qt::LeftButton);
             })
             .run([&] { pressButton(ui.pushButtonPoisson); });
       },
       "closed surface|normals|orienting"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    const WindowState before = WindowState::of(probe);
    QElapsedTimer clock;
    clock.start();
    const CancelledStep seen = cancelWhenProgressShows(window, step.start);
    EXPECT_TRUE(seen.dialogShown);
    EXPECT_TRUE(seen.label.contains(
        QRegularExpression(step.stage, QRegularExpression::CaseInsensitiveOption)))
        << seen.label.toStdString();
    EXPECT_TRUE(seen.label.contains("Elapsed")) << seen.label.toStdString();
    EXPECT_GT(seen.timerTicks, 20) << "the event loop kept turning";
    expectSame(before, WindowState::of(probe));
    EXPECT_TRUE(ui.pushButtonMLS->isEnabled()) << "the controls come back";
    EXPECT_TRUE(ui.actionOpen_file->isEnabled());
  }
}

TEST_F(LongSteps, ControlsAreDisabledWhileAStepRunsAndClosingCancelsIt) {
  open(*fixtures::makeSphere(2000000, 1.0f, 0.002f));
  auto& ui = probe.ui();
  bool disabledWhileRunning = false;
  QTimer watch;
  watch.setInterval(50);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (window.findChild<QProgressDialog*>("progressDialog"))
      disabledWhileRunning = !ui.pushButtonMLS->isEnabled() && !ui.pushButtonGreedy->isEnabled() &&
                             !ui.pushButtonBack->isEnabled() && !ui.checkBox->isEnabled() &&
                             !ui.actionOpen_file->isEnabled() && !ui.actionSave_file->isEnabled();
  });
  watch.start();
  const CancelledStep seen = cancelWhenProgressShows(
      window, [&] { clickButton(ui.checkBox); }, true);
  watch.stop();
  EXPECT_TRUE(seen.dialogShown);
  EXPECT_TRUE(disabledWhileRunning);
  QTest::qWait(100);
  EXPECT_FALSE(window.isVisible()) << "the window closes once the step has stopped";
  EXPECT_FALSE(ui.checkBox->isChecked());
}

TEST_F(LongSteps, AShortStepShowsNoProgressDialog) {
  open(*fixtures::makeSphere(3000, 1.0f));
  const CancelledStep seen =
      cancelWhenProgressShows(window, [&] { clickButton(probe.ui().checkBox); });
  EXPECT_FALSE(seen.dialogShown);
  EXPECT_TRUE(probe.ui().checkBox->isChecked());
  EXPECT_EQ(probe.normals().size(), 3000u);
}

// A surface belongs to the points it was made from, and only a change of the
// cloud moves the history.
TEST_F(LongSteps, TheSurfaceBelongsToItsPointsAndTheHistoryOnlyMovesWithTheCloud) {
  auto& ui = probe.ui();
  open(*fixtures::makeSphere(2000, 1.0f, 0.01f));
  const core::Cloud* opened = probe.cloudIdentity();
  EXPECT_EQ(probe.previousIdentity(), opened);
  finishWithRadius(ui.pushButtonGreedy, "0.3")();
  ASSERT_GT(probe.mesh().polygons.size(), 3000u);

  // Normals on and off, and a dialog closed without "Finish": nothing moves.
  clickButton(ui.checkBox);
  clickButton(ui.checkBox);
  ModalScript().then(rejectDialog()).run([&] { pressButton(ui.pushButtonMLS); });
  ModalScript().then(rejectDialog()).run([&] { pressButton(ui.pushButtonGreedy); });
  EXPECT_EQ(probe.cloudIdentity(), opened);
  EXPECT_EQ(probe.previousIdentity(), opened);
  const std::size_t triangles = probe.mesh().polygons.size();

  // Smoothing makes a new cloud: the surface no longer belongs to it.
  finishWithRadius(ui.pushButtonMLS, "0.2")();
  EXPECT_NE(probe.cloudIdentity(), opened);
  EXPECT_EQ(probe.previousIdentity(), opened);
  // The view shows the smoothed points, so the panel and a save say so.
  EXPECT_EQ(ui.lineEditPointsTri->text(), "Number of triangles: 0");
  EXPECT_TRUE(ui.labelReport->text().isEmpty());
  const QString target = QString::fromStdString(dir.file("out.ply"));
  saveThroughMenu(window, target);
  EXPECT_EQ(fixtures::readFile(dir.file("out.ply")), core::io::formatAsciiPly(probe.cloud(), {}));

  // Back returns to the points the surface was made from, and shows them:
  // a save writes those points, not the hidden surface.
  pressButton(ui.pushButtonBack);
  EXPECT_EQ(probe.cloudIdentity(), opened);
  EXPECT_EQ(ui.lineEditPointsTri->text(), "Number of triangles: 0");
  saveThroughMenu(window, target, true);
  const std::string saved = fixtures::readFile(dir.file("out.ply"));
  EXPECT_EQ(saved, core::io::formatAsciiPly(probe.cloud(), {}));
  EXPECT_EQ(saved.find("element face"), std::string::npos) << triangles << " triangles hidden";

  // Opening another file drops the surface: its count shows 0 and a save
  // holds the new points alone.
  open(*fixtures::makeFlatPatch(30, 0.1f));
  EXPECT_EQ(ui.lineEditPointsTri->text(), "Number of triangles: 0");
  saveThroughMenu(window, target, true);
  const std::string points = fixtures::readFile(dir.file("out.ply"));
  EXPECT_EQ(points, core::io::formatAsciiPly(probe.cloud(), {}));
  EXPECT_EQ(probe.cloud().size(), 900u);
}
