#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSettings>
#include <QTest>

#include "core/io/ply_writer.h"
#include "gui_support.h"
#include "support/fixtures.h"

namespace {

pcl::PolygonMesh meshOf(const core::Cloud::Ptr& cloud, std::vector<std::array<int, 3>> triangles) {
  pcl::PolygonMesh mesh;
  pcl::toPCLPointCloud2(*cloud, mesh.cloud);
  for (const auto& t : triangles) {
    pcl::Vertices v;
    v.vertices = {t[0], t[1], t[2]};
    mesh.polygons.push_back(v);
  }
  return mesh;
}

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  PCLViewer window;
  PCLViewerProbe probe{window};
};

}  // namespace

TEST_F(Window, StartsWithItsTitleFormAndOnlyOpenEnabled) {
  EXPECT_EQ(window.windowTitle(), "3D surface reconstruction");
  EXPECT_EQ(window.size(), QSize(966, 526));
  EXPECT_EQ(window.maximumSize(), QSize(5000, 5000));
  auto& ui = probe.ui();
  EXPECT_TRUE(ui.actionOpen_file->isEnabled());
  for (QWidget* w : std::initializer_list<QWidget*>{ui.pushButtonMLS, ui.pushButtonGreedy,
                                                    ui.pushButtonBack, ui.checkBox})
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  EXPECT_FALSE(ui.actionSave_file->isEnabled());
  EXPECT_FALSE(ui.checkBox->isChecked());
  // The fields read as text, not as disabled controls.
  for (QLabel* field :
       {ui.lineEditName, ui.lineEditPoints, ui.lineEditPoints_act, ui.lineEditPointsTri}) {
    EXPECT_TRUE(field->isEnabled());
    EXPECT_TRUE(field->text().isEmpty());
  }
  EXPECT_EQ(ui.pushButtonMLS->text(), "Edit");
  EXPECT_EQ(ui.pushButtonGreedy->text(), "Reconstruct");
  EXPECT_EQ(ui.pushButtonBack->text(), "Back");
  EXPECT_EQ(ui.checkBox->text(), "Normals");
  EXPECT_EQ(ui.menuFile->title(), "File");
  const auto entries = ui.menuFile->actions();
  ASSERT_EQ(entries.size(), 4);
  EXPECT_EQ(entries[0]->text(), "Open file");
  EXPECT_EQ(entries[1]->text(), "Open recent");
  EXPECT_FALSE(entries[1]->isEnabled()) << "nothing opened yet";
  EXPECT_EQ(entries[2]->text(), "Save file");
  EXPECT_TRUE(entries[3]->isSeparator());

  // At the opening size every label shows whole and "Back" is in the window.
  for (QWidget* w : std::initializer_list<QWidget*>{ui.pushButtonMLS, ui.pushButtonGreedy,
                                                    ui.pushButtonBack, ui.checkBox}) {
    EXPECT_GE(w->width(), w->sizeHint().width()) << w->objectName().toStdString();
    EXPECT_GE(w->height(), w->minimumSizeHint().height()) << w->objectName().toStdString();
    const QRect inWindow(w->mapTo(&window, QPoint(0, 0)), w->size());
    EXPECT_TRUE(window.rect().contains(inWindow)) << w->objectName().toStdString();
  }
  EXPECT_GE(ui.qvtkWidget->width(), 600);
  EXPECT_GE(ui.qvtkWidget->height(), 420);

  // The view takes the room a larger window gives; the panel keeps its width.
  const QSize view = ui.qvtkWidget->size();
  const int panel = ui.panel->width();
  window.resize(1400, 900);
  QTest::qWait(50);
  EXPECT_EQ(ui.qvtkWidget->width(), view.width() + 1400 - 966);
  EXPECT_EQ(ui.qvtkWidget->height(), view.height() + 900 - 526);
  EXPECT_EQ(ui.panel->width(), panel);
  EXPECT_EQ(probe.frame().size(), ui.qvtkWidget->size() * ui.qvtkWidget->devicePixelRatioF());
  window.resize(966, 526);

  // Disabled controls fire nothing.
  EXPECT_FALSE(modalAppears([&] {
    pressButton(ui.pushButtonBack);
    pressButton(ui.pushButtonMLS);
    pressButton(ui.pushButtonGreedy);
    clickButton(ui.checkBox);
  }));
  EXPECT_FALSE(ui.checkBox->isChecked());
}

TEST_F(Window, ShowsTwoEmptyViewportsWithTheirCaptions) {
  QImage frame = probe.frame();
  ASSERT_EQ(frame.size(), probe.ui().qvtkWidget->size());
  EXPECT_LT(shareNotOf(frame, leftScene, kBlack), 0.001);
  EXPECT_LT(shareNotOf(frame, rightScene, kGrey), 0.001);
  EXPECT_GT(shareNotOf(frame, leftCaption, kBlack), 0.01);
  EXPECT_GT(shareNotOf(frame, rightCaption, kGrey), 0.01);
  // The captions stand at the bottom left of each half, not at the right.
  EXPECT_LT(
      shareNotOfColour(frame, QRect(220, frame.height() - 50, frame.width() / 2 - 220, 50), kBlack),
      0.001);
}

TEST_F(Window, RefreshesKeepOneStepOfHistory) {
  auto a = fixtures::makeSphere(400, 1.0f);
  auto b = fixtures::makeFlatPatch(10, 0.1f);
  auto& ui = probe.ui();

  probe.updateCloudView(a);
  EXPECT_EQ(probe.cloud().size(), 400u);
  EXPECT_EQ(probe.previous().size(), 0u);
  EXPECT_EQ(ui.lineEditPoints_act->text(), "Actual number of points: 400");
  EXPECT_EQ(ui.lineEditPointsTri->text(), "Number of triangles: 0");
  EXPECT_GT(shareNotOf(probe.frame(), leftScene, kBlack), 0.001);

  probe.updateCloudView(b);
  EXPECT_EQ(probe.cloud().size(), 100u);
  EXPECT_EQ(probe.previous().size(), 400u);

  // A refresh with the current cloud itself keeps it and makes it the previous one too.
  probe.updateCloudViewWithCurrent();
  EXPECT_EQ(probe.cloud().size(), 100u);
  EXPECT_EQ(probe.previous().size(), 100u);
  EXPECT_EQ(probe.cloud().points[57].x, b->points[57].x);

  probe.updateCloudView(a);
  // A mesh replaces the points on the left but leaves both clouds alone.
  auto square = fixtures::makeCloud({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
  probe.updateMeshView(meshOf(square, {{0, 1, 2}, {0, 2, 3}}));
  EXPECT_EQ(probe.cloud().size(), 400u);
  EXPECT_EQ(probe.previous().size(), 100u);
  EXPECT_EQ(ui.lineEditPoints_act->text(), "Actual number of points: 400");
  EXPECT_EQ(ui.lineEditPointsTri->text(), "Number of triangles: 2");
  // A filled square seen face on covers far more of the view than points do.
  EXPECT_GT(shareNotOf(probe.frame(), leftScene, kBlack), 0.2);

  // "Back" shows the previous cloud; the stored mesh stays, but the panel
  // counts what is shown: no triangles, and no report.
  ui.pushButtonBack->setEnabled(true);
  pressButton(ui.pushButtonBack);
  EXPECT_EQ(probe.cloud().size(), 100u);
  EXPECT_EQ(probe.previous().size(), 100u);
  EXPECT_EQ(ui.lineEditPoints_act->text(), "Actual number of points: 100");
  EXPECT_EQ(ui.lineEditPointsTri->text(), "Number of triangles: 0");
  EXPECT_TRUE(ui.labelReport->text().isEmpty());
  EXPECT_EQ(statusText(window), "Back to the previous points: 100 points");
  EXPECT_EQ(probe.mesh().polygons.size(), 2u);
  double lit = shareNotOf(probe.frame(), leftScene, kBlack);
  EXPECT_GT(lit, 0.0005);
  EXPECT_LT(lit, 0.2);
  // A second "Back" shows the same cloud again.
  pressButton(ui.pushButtonBack);
  EXPECT_EQ(probe.cloud().size(), 100u);
}

TEST_F(Window, BackWithTwoEmptyCloudsWarns) {
  probe.ui().pushButtonBack->setEnabled(true);
  SeenMessage seen;
  ModalScript().then(readWarning(seen)).run([&] { pressButton(probe.ui().pushButtonBack); });
  EXPECT_EQ(seen.title, "Warning");
  EXPECT_EQ(seen.text, "Open new point cloud.");
  EXPECT_TRUE(probe.ui().lineEditPoints_act->text().isEmpty());
}

// Points are shaded by depth: the lit pixels of a sphere differ in
// brightness, where plain white points would all be white.
TEST_F(Window, ShadedPointsShowTheirForm) {
  probe.updateCloudView(fixtures::makeSphere(20000, 1.0f));
  const QImage frame = probe.frame();
  if (const char* keep = std::getenv("KEEP_FRAMES")) frame.save(QString(keep) + "/sphere.png");
  std::vector<int> levels;
  const QRect left = leftScene(frame);
  for (int y = left.top(); y <= left.bottom(); ++y)
    for (int x = left.left(); x <= left.right(); ++x) {
      const int v = qGray(frame.pixel(x, y));
      if (v >= 20) levels.push_back(v);
    }
  ASSERT_GT(levels.size(), 2000u);
  std::sort(levels.begin(), levels.end());
  const int darkest = levels[levels.size() / 10], brightest = levels[levels.size() * 9 / 10];
  EXPECT_GT(brightest - darkest, 60) << darkest << " to " << brightest;
}

// Ctrl+O opens, Ctrl+S saves, Ctrl+Z is Back, Ctrl+Q quits.
TEST_F(Window, KeyboardShortcutsAct) {
  auto& ui = probe.ui();
  // Shortcuts go to the active window; after a dialog closes, nothing here
  // makes it active again by itself.
  auto press = [&](Qt::Key key) {
    window.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, key, Qt::ControlModifier);
  };
  EXPECT_TRUE(modalAppears([&] { press(Qt::Key_O); }));
  EXPECT_FALSE(modalAppears([&] { press(Qt::Key_S); }))
      << "saving is not possible before a cloud is open";
  probe.updateCloudView(fixtures::makeSphere(400, 1.0f));
  probe.updateCloudView(fixtures::makeFlatPatch(10, 0.1f));
  ui.pushButtonBack->setEnabled(true);
  ui.actionSave_file->setEnabled(true);
  press(Qt::Key_Z);
  EXPECT_EQ(probe.cloud().size(), 400u);
  EXPECT_TRUE(modalAppears([&] { press(Qt::Key_S); }));
  press(Qt::Key_Q);
  QTest::qWait(50);
  EXPECT_FALSE(window.isVisible());
}

// The window opens where and as large as it was when last closed.
TEST_F(Window, KeepsItsSizeBetweenRuns) {
  window.resize(1100, 700);
  QTest::qWait(50);
  window.close();
  {
    PCLViewer next;
    EXPECT_EQ(next.size(), QSize(1100, 700));
    next.resize(966, 526);
    next.show();
    QTest::qWaitForWindowExposed(&next);
    next.close();
  }
  PCLViewer last;
  EXPECT_EQ(last.size(), QSize(966, 526));
}

namespace {

// Labels of `root` that cannot show their whole text: narrower than their
// text needs, or, when wrapped, lower than their text needs at their width.
QStringList cutLabels(QWidget* root) {
  QStringList cut;
  for (QLabel* label : root->findChildren<QLabel*>()) {
    if (!label->isVisibleTo(root) || label->text().isEmpty()) continue;
    const QString name = label->objectName() + " \"" + label->text().left(40) + "\"";
    if (label->wordWrap()) {
      if (label->height() < label->heightForWidth(label->width())) cut << name + " (height)";
      // No word may be wider than the label.
      for (const QString& word : label->text().split(QRegularExpression("[\\s\\x{200B}]+")))
        if (label->fontMetrics().horizontalAdvance(word) > label->contentsRect().width())
          cut << name + " (word " + word.left(30) + ")";
    } else if (label->width() < label->sizeHint().width()) {
      cut << name + " (width)";
    }
  }
  return cut;
}

}  // namespace

// At the first size, with a long path, a report and a long status, every
// text of the panel and the status line shows whole; the report scrolls.
TEST_F(Window, NothingIsCutOffAtTheFirstSize) {
  fixtures::TempDir dir;
  std::string folder = dir.path();
  // Deeper than three lines of the panel hold, wherever the tests run.
  for (const char* part :
       {"/a folder with a rather long name", "/scans of the west wing 2026",
        "/another_folder_whose_name_has_no_spaces_at_all", "/and one more for good measure"}) {
    folder += part;
    QDir().mkpath(QString::fromStdString(folder));
  }
  const std::string file = folder + "/sphere_scan_with_a_long_name.ply";
  fixtures::writeFile(file, core::io::formatAsciiPly(*fixtures::makeSphere(2000, 1.0f), {}));
  openThroughMenu(window, QString::fromStdString(file));
  auto& ui = probe.ui();
  QString cutInDialog = "not checked";
  ModalScript()
      .then([&](QWidget* dialog) {
        // A radius far too small: the foresight says so at length.
        dialog->findChild<QDoubleSpinBox*>("doubleSpinBoxSearchRadius")->setValue(0.001);
        QTest::qWait(50);
        EXPECT_FALSE(dialog->findChild<QLabel*>("labelForecast")->text().isEmpty());
        cutInDialog = cutLabels(dialog).join("; ");
        dialog->findChild<QDoubleSpinBox*>("doubleSpinBoxSearchRadius")->setValue(0.3);
        QTest::mousePress(dialog->findChild<QPushButton*>("pushButton"), Qt::LeftButton);
      })
      .run([&] { pressButton(ui.pushButtonGreedy); });
  ASSERT_FALSE(ui.labelReport->text().isEmpty());
  EXPECT_EQ(cutInDialog.toStdString(), "");
  window.resize(966, 526);
  QTest::qWait(50);
  EXPECT_EQ(cutLabels(&window).join("; ").toStdString(), "");
  // The path gives way at its start; the file's name and the whole path stay.
  EXPECT_TRUE(ui.lineEditName->text().endsWith("sphere_scan_with_a_long_name.ply"));
  EXPECT_EQ(ui.lineEditName->toolTip().toStdString(), file);
  // The report may be longer than the panel: it scrolls, within the window.
  auto* scroll = window.findChild<QScrollArea*>("reportScroll");
  ASSERT_NE(scroll, nullptr);
  EXPECT_GE(ui.labelReport->height(), ui.labelReport->heightForWidth(ui.labelReport->width()));
  const QRect inWindow(scroll->mapTo(&window, QPoint(0, 0)), scroll->size());
  EXPECT_TRUE(window.rect().contains(inWindow));
  EXPECT_GE(ui.pushButtonBack->mapTo(&window, QPoint(0, ui.pushButtonBack->height())).y(), 0);
  EXPECT_TRUE(window.rect().contains(
      QRect(ui.pushButtonBack->mapTo(&window, QPoint(0, 0)), ui.pushButtonBack->size())));
}

namespace {
// Pixels of the left scene close to a pure colour.
int pixelsNear(const QImage& frame, QColor colour) {
  int count = 0;
  const QRect left = leftScene(frame);
  for (int y = left.top(); y <= left.bottom(); ++y)
    for (int x = left.left(); x <= left.right(); ++x) {
      const QColor c = frame.pixelColor(x, y);
      if (std::abs(c.red() - colour.red()) < 40 && std::abs(c.green() - colour.green()) < 40 &&
          std::abs(c.blue() - colour.blue()) < 40)
        ++count;
    }
  return count;
}
}  // namespace

// A cloud with colours shows them; the choice of colouring is the user's
// and is kept.
TEST_F(Window, ACloudIsDrawnInItsOwnColours) {
  fixtures::TempDir dir;
  std::string ply =
      "ply\nformat ascii 1.0\nelement vertex 3600\nproperty float x\nproperty float y\n"
      "property float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n"
      "end_header\n";
  for (int i = 0; i < 60; ++i)
    for (int j = 0; j < 60; ++j)
      ply += std::to_string(i * 0.01) + " " + std::to_string(j * 0.01) + " 0 " +
             (i < 30 ? "255 0 0\n" : "0 0 255\n");
  fixtures::writeFile(dir.file("colours.ply"), ply);
  openThroughMenu(window, QString::fromStdString(dir.file("colours.ply")));
  auto* colouring = window.findChild<QComboBox*>("comboBoxColouring");
  ASSERT_NE(colouring, nullptr);
  EXPECT_TRUE(window.findChild<QLabel*>("labelAttributes")->text().contains("colour"));
  colouring->setCurrentIndex(0);
  emit colouring->activated(0);
  QImage frame = probe.frame();
  EXPECT_GT(pixelsNear(frame, Qt::red), 500);
  EXPECT_GT(pixelsNear(frame, Qt::blue), 500);

  colouring->setCurrentIndex(2);
  emit colouring->activated(2);
  frame = probe.frame();
  EXPECT_LT(pixelsNear(frame, Qt::red), 50) << "coloured by height now";
  EXPECT_EQ(QSettings().value("view/colouring").toInt(), 2);
  colouring->setCurrentIndex(0);
  emit colouring->activated(0);
}
