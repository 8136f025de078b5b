/*
 * Checks how the window opens, saves and remembers files, and what it tells the user when it
 * cannot. The tests write small files into a temporary folder, go through the menus, a drop or the
 * window's close, and answer each modal window in the order it appears. They then compare the
 * labels, messages, drawn frame and bytes on disk with what the file should give. Many of them
 * open a good file first, so that a refused or failed step can be seen to leave the earlier cloud
 * in place. Recent files live in the settings, which outlast a single window, so the test of that
 * list clears them first.
 */
#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QSettings>
#include <QStatusBar>
#include <QTest>
#include <QUrl>
#include <cmath>
#include <limits>
#include <sstream>

#include "core/io/file_formats.h"
#include "core/io/ply_writer.h"
#include "gui_support.h"
#include "support/fixtures.h"

using fixtures::PlyBuilder;

namespace {

// The panel names the opened file: the whole path in its tool tip, and as
// much of it as the panel holds (a deep folder gives way at its start).
void expectNamesFile(const QLabel* label, const QString& path) {
  // The tool tip has to hold the path exactly, however much the label itself leaves out.
  EXPECT_EQ(label->toolTip(), path);
  // Zero-width spaces, which let a long path wrap, are taken out so that only visible characters
  // are compared.
  const QString shown = label->text().remove(QChar(0x200B));
  EXPECT_TRUE(shown.startsWith("File path: ")) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith("/" + QFileInfo(path).fileName())) << shown.toStdString();
  // "File path: " is 11 characters long. A path of 40 characters may therefore show as at most 51;
  // a shortened one has to be no longer than the full one.
  if (shown.length() > 11 + path.length()) ADD_FAILURE() << shown.toStdString();
}

// Each test gets a fresh folder and window. `probe` is made from `window` and so is declared after
// it.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  // Only builds the path; nothing is created, so it also serves for names that a test expects to
  // be missing.
  QString file(const char* name) { return QString::fromStdString(dir.file(name)); }
  QString write(const char* name, const std::string& bytes) {
    fixtures::writeFile(dir.file(name), bytes);
    return file(name);
  }
  // A square with a point above its middle and three of its four sides as faces: 5 points and 3
  // triangles, the numbers the tests expect. The suffix in capitals has to be recognised as well.
  QString modelFile() {
    PlyBuilder b;
    b.points = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {0.5, 0.5, 0.5}};
    b.faces = {{0, 1, 4}, {1, 2, 4}, {2, 3, 4}};
    return write("model.PLY", b.build());
  }
  // The name is the same for each call, so a test that calls it twice replaces its first file.
  QString plainFile(std::size_t points = 300) {
    return write("plain.ply", core::io::formatAsciiPly(*fixtures::makeSphere(points, 1.0f), {}));
  }

  fixtures::TempDir dir;
  PCLViewer window;
  PCLViewerProbe probe{window};
};

}  // namespace

TEST_F(Files, OpensACloudThatIsAlsoAModel) {
  const QString path = modelFile();
  // The notice about a missing model goes to stdout, so the capture has to surround the open.
  testing::internal::CaptureStdout();
  openThroughMenu(window, path);
  const std::string out = testing::internal::GetCapturedStdout();
  auto& ui = probe.ui();
  expectNamesFile(ui.lineEditName, path);
  EXPECT_EQ(ui.lineEditPoints->text(), "Original number of points: 5");
  EXPECT_EQ(ui.lineEditPoints_act->text(), "Actual number of points: 5");
  // Its faces make it a surface, reported on like one made here.
  EXPECT_EQ(ui.lineEditPointsTri->text(), "Number of triangles: 3");
  EXPECT_FALSE(ui.labelReport->text().isEmpty());
  // The same notice is expected further down for the plain cloud, so its absence here tells the
  // two cases apart.
  EXPECT_EQ(out.find("There is no model"), std::string::npos);
  for (QWidget* w : std::initializer_list<QWidget*>{ui.pushButtonMLS, ui.pushButtonGreedy,
                                                    ui.pushButtonBack, ui.checkBox})
    EXPECT_TRUE(w->isEnabled());
  EXPECT_TRUE(ui.actionSave_file->isEnabled());
  // The state kept for going back holds the opened cloud before any processing step has run.
  EXPECT_EQ(probe.previous().size(), 5u);
  QImage frame = probe.frame();
  EXPECT_GT(shareNotOf(frame, leftScene, kBlack), 0.0001);
  EXPECT_GT(shareNotOf(frame, rightScene, kGrey), 0.02) << "the model is drawn on the right";

  // A plain cloud opened next removes the model from the right.
  const QString plain = plainFile();
  testing::internal::CaptureStdout();
  openThroughMenu(window, plain);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("There is no model to be visualized."),
            std::string::npos);
  EXPECT_EQ(probe.cloud().size(), 300u);
  // Almost no pixel on the right may differ from the background, where the model filled more than
  // 2% before.
  EXPECT_LT(shareNotOf(probe.frame(), rightScene, kGrey), 0.001);
}

// Faces that use vertices the file does not have make a PLY file broken, as
// they make an OBJ file: it is refused with the reason, and what was open
// stays.
TEST_F(Files, AModelWhoseFacesPointNowhereIsRefused) {
  // Gives the window 300 points, a count the broken file with its 4 vertices cannot be mistaken
  // for.
  openThroughMenu(window, plainFile());
  PlyBuilder b;
  b.points = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  // The first face is valid, so a check that stopped after it would miss the second. With 4
  // vertices the highest valid index is 3.
  b.faces = {{0, 1, 2}, {0, 2, 99}};
  const QString bad = write("badfaces.ply", b.build());
  SeenMessage seen;
  testing::internal::CaptureStderr();
  // The steps follow the order of the windows: the file dialog first, then the warning that the
  // failed read brings up.
  ModalScript().then(chooseFile(bad)).then(readWarning(seen)).run([&] {
    probe.ui().actionOpen_file->trigger();
  });
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(seen.text.contains("a face uses vertex 99, but the file has 4 vertices"))
      << seen.text.toStdString();
  EXPECT_EQ(probe.cloud().size(), 300u);
}

TEST_F(Files, DropsNaNAndInfinitePointsWithANotice) {
  PlyBuilder b;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Ten points, of which three get one bad coordinate each, in x, y and z in turn. One bad value
  // is enough to drop the whole point, which leaves 7.
  for (int i = 0; i < 10; ++i) b.points.push_back({i * 0.1, 0, 0});
  b.points[2][0] = nan;
  b.points[5][1] = nan;
  b.points[7][2] = std::numeric_limits<double>::infinity();
  const QString path = write("nan.ply", b.build());
  testing::internal::CaptureStdout();
  openThroughMenu(window, path);
  EXPECT_NE(testing::internal::GetCapturedStdout().find(
                "Point cloud contains NaN values. They cannot be loaded."),
            std::string::npos);
  // The "original" count is also taken after the bad points are gone: 7, not 10.
  EXPECT_EQ(probe.ui().lineEditPoints->text(), "Original number of points: 7");
  EXPECT_EQ(probe.ui().lineEditPoints_act->text(), "Actual number of points: 7");
}

TEST_F(Files, AFailedOpenChangesNothing) {
  openThroughMenu(window, modelFile());
  // Both labels joined into one string, to be compared after each failed open.
  const QString fields = probe.ui().lineEditName->text() + probe.ui().lineEditPoints->text();
  // The header promises 268435456 vertices of 12 bytes each, 3 GiB in all, and no data follows it.
  const std::string header =
      "ply\nformat binary_little_endian 1.0\nelement vertex 268435456\nproperty float x\n"
      "property float y\nproperty float z\nend_header\n";
  // Three ways to fail: a huge count without data, a header cut after 40 bytes, which is four
  // letters into "element", and a suffix that is not a known format.
  for (const QString& bad : {write("huge.ply", header), write("cut.ply", header.substr(0, 40)),
                             write("cloud.dat", "1 2 3\n")}) {
    SCOPED_TRACE(bad.toStdString());
    testing::internal::CaptureStderr();
    SeenMessage seen;
    ModalScript().then(chooseFile(bad)).then(readWarning(seen)).run([&] {
      probe.ui().actionOpen_file->trigger();
    });
    const std::string err = testing::internal::GetCapturedStderr();
    // The failure is reported twice, on stderr and in the warning box, and both have to name the
    // file.
    EXPECT_NE(err.find("Error reading point cloud " + bad.toStdString()), std::string::npos) << err;
    EXPECT_TRUE(seen.text.startsWith("Error reading point cloud " + bad))
        << seen.text.toStdString();
    EXPECT_GT(seen.text.count('\n'), 0) << "the reason follows";
    EXPECT_EQ(probe.ui().lineEditName->text() + probe.ui().lineEditPoints->text(), fields);
    EXPECT_EQ(probe.cloud().size(), 5u);
    // The drawing is checked as well as the data, since the view could have been cleared before
    // the read failed.
    EXPECT_GT(shareNotOf(probe.frame(), rightScene, kGrey), 0.02) << "the model stays";
  }
}

TEST_F(Files, AnEmptyCloudOpensAndBackWarns) {
  PlyBuilder empty;
  openThroughMenu(window, write("empty.ply", empty.build()));
  EXPECT_EQ(probe.ui().lineEditPoints->text(), "Original number of points: 0");
  // Back stays enabled with nothing to go back to, and answers with a warning instead.
  EXPECT_TRUE(probe.ui().pushButtonBack->isEnabled());
  SeenMessage seen;
  ModalScript().then(readWarning(seen)).run([&] { pressButton(probe.ui().pushButtonBack); });
  EXPECT_EQ(seen.text, "Open new point cloud.");
  // The processing commands warn about the empty cloud instead of opening a dialog.
  for (QWidget* button :
       std::initializer_list<QWidget*>{probe.ui().pushButtonMLS, probe.ui().pushButtonGreedy}) {
    SeenMessage again;
    // The script expects a message box. A processing dialog opened in its place would fail inside
    // readWarning().
    ModalScript().then(readWarning(again)).run([&] { pressButton(button); });
    EXPECT_EQ(again.title, "Warning");
    EXPECT_EQ(again.text, "There are no points in your cloud.");
  }
  SeenMessage normals;
  ModalScript().then(readWarning(normals)).run([&] { clickButton(probe.ui().checkBox); });
  EXPECT_EQ(normals.text, "There are no points in your cloud.");
  // The click itself ticks the box, so the window has to untick it again once it has refused.
  EXPECT_FALSE(probe.ui().checkBox->isChecked());
}

TEST_F(Files, SavesPointsAndFacesInTheAsciiLayout) {
  openThroughMenu(window, plainFile(50));
  // Without a reconstruction only the points are written; ".ply" is added.
  saveThroughMenu(window, file("points"));
  const std::string points = fixtures::readFile(dir.file("points.ply"));
  EXPECT_EQ(points.find("element face"), std::string::npos);
  // The header ends straight after the last coordinate, so no face element is declared.
  EXPECT_NE(points.find("property float32 z\nend_header\n"), std::string::npos);
  EXPECT_EQ(points, core::io::formatAsciiPly(probe.cloud(), {}));

  pcl::PolygonMesh mesh;
  pcl::toPCLPointCloud2(probe.cloud(), mesh.cloud);
  // A strip of triangles (i, i+1, i+2). The last i is 47, giving (47, 48, 49), so 50 points make
  // 48 faces.
  for (std::uint32_t i = 0; i + 2 < 50; ++i) {
    pcl::Vertices t;
    t.vertices = {static_cast<int>(i), static_cast<int>(i + 1), static_cast<int>(i + 2)};
    mesh.polygons.push_back(t);
  }
  // Put in through the probe, so that the exact faces expected in the file are known beforehand.
  probe.updateMeshView(mesh);
  // A name that ends in the suffix in capitals gets no second one.
  saveThroughMenu(window, file("mesh.PLY"));
  // The whole folder is compared, which rules out both a "mesh.PLY.ply" and any file left over
  // from writing.
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"mesh.PLY", "plain.ply", "points.ply"}));
  const std::string text = fixtures::readFile(dir.file("mesh.PLY"));
  EXPECT_NE(text.find("element vertex 50\n"), std::string::npos);
  EXPECT_NE(text.find("element face 48\nproperty list uint8 int32 vertex_indices\nend_header\n"),
            std::string::npos);
  // The last face with its trailing space and line break is exactly 12 characters.
  EXPECT_EQ(text.substr(text.size() - 12), "3 47 48 49 \n");

  // Read back line by line, as another program would.
  std::istringstream lines(text);
  std::string line;
  int headerLines = 0;
  while (std::getline(lines, line) && line != "end_header") ++headerLines;
  // The loop stops at "end_header" without counting it. Eight lines before it make nine: "ply",
  // the format, the vertex element with three properties, and the face element with its list. An
  // extra comment line would fail here.
  EXPECT_EQ(headerLines + 1, 9);
  for (std::size_t i = 0; i < 50; ++i) {
    ASSERT_TRUE(std::getline(lines, line));
    std::istringstream fields(line);
    double x, y, z;
    ASSERT_TRUE(fields >> x >> y >> z) << line;
    const auto& p = probe.cloud().points[i];
    // The tolerance grows with the coordinate, as the text holds a limited number of digits: 1e-5
    // near 0, 2e-5 at 1.
    EXPECT_NEAR(x, p.x, 1e-5 * (1 + std::abs(p.x)));
    EXPECT_NEAR(y, p.y, 1e-5 * (1 + std::abs(p.y)));
    EXPECT_NEAR(z, p.z, 1e-5 * (1 + std::abs(p.z)));
  }
  for (std::size_t i = 0; i < 48; ++i) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "3 " + std::to_string(i) + " " + std::to_string(i + 1) + " " +
                        std::to_string(i + 2) + " ");
  }
  // Nothing may follow the last face.
  EXPECT_FALSE(std::getline(lines, line));

  // The dialogs now start in the folder of the last file.
  QString startedIn;
  ModalScript()
      .then([&](QWidget* modal) {
        // Read while the dialog is open; rejecting it afterwards leaves the open cloud alone.
        startedIn = qobject_cast<QFileDialog*>(modal)->directory().absolutePath();
        QMetaObject::invokeMethod(modal, "reject", Qt::QueuedConnection);
      })
      .run([&] { probe.ui().actionOpen_file->trigger(); });
  EXPECT_EQ(startedIn, QString::fromStdString(dir.path()));
}

// Save writes what the view shows: after the points change, the points; a
// name that asks for a surface format is refused before anything is written.
TEST_F(Files, SavesWhatIsShownAndKeepsTheOldFileWhenItCannot) {
  openThroughMenu(window, plainFile(50));
  pcl::PolygonMesh mesh;
  pcl::Vertices t;
  // Index 49 is the last of the 50 points, so the face is valid now and stops being so when the
  // cloud shrinks.
  t.vertices = {0, 1, 49};
  pcl::toPCLPointCloud2(probe.cloud(), mesh.cloud);
  mesh.polygons = {t};
  probe.updateMeshView(mesh);
  // Fewer points now than the faces refer to.
  probe.updateCloudView(fixtures::makeFlatPatch(4, 0.1f));
  // Refused before anything is written: no file appears.
  const QString target = file("surface.stl");
  SeenMessage seen;
  // The refusal depends on the suffix, so it can only come after the name has been chosen.
  ModalScript().then(chooseFile(target)).then(readWarning(seen)).run([&] {
    probe.ui().actionSave_file->trigger();
  });
  EXPECT_EQ(seen.title, "Warning");
  EXPECT_TRUE(seen.text.contains("the view shows points")) << seen.text.toStdString();
  EXPECT_FALSE(QFile::exists(target));

  write("points.ply", "precious");
  // The file exists already, so the script also has to answer the question about replacing it.
  saveThroughMenu(window, file("points.ply"), true);
  // Byte for byte the points shown now: neither the old content nor the face of the earlier mesh
  // may be left.
  EXPECT_EQ(fixtures::readFile(dir.file("points.ply")),
            core::io::formatAsciiPly(probe.cloud(), {}));

  // A folder that does not exist: the warning names the file and why.
  const QString nowhere = file("gone/out.ply");
  openThroughMenu(window, plainFile(10));
  SeenMessage failed;
  testing::internal::CaptureStderr();
  ModalScript().then(chooseFile(nowhere)).then(readWarning(failed)).run([&] {
    probe.ui().actionSave_file->trigger();
  });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(failed.text.contains(nowhere)) << failed.text.toStdString();
  EXPECT_NE(err.find(nowhere.toStdString()), std::string::npos);
}

TEST_F(Files, TheStatusBarSaysWhatHappened) {
  PlyBuilder b;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Four points with one NaN among them: 3 opened and 1 dropped, as the status line says.
  b.points = {{0, 0, 0}, {1, 0, 0}, {nan, 0, 0}, {0, 1, 0}};
  const QString withNaN = write("nan.ply", b.build());
  openThroughMenu(window, withNaN);
  EXPECT_EQ(statusText(window), "Opened " + withNaN + ": 3 points (1 dropped as NaN or infinite)");

  // Nine vertices are announced, but the header never ends and no data follows.
  const QString broken = write("broken.ply", "ply\nformat ascii 1.0\nelement vertex 9\n");
  SeenMessage seen;
  testing::internal::CaptureStderr();
  ModalScript().then(chooseFile(broken)).then(readWarning(seen)).run([&] {
    probe.ui().actionOpen_file->trigger();
  });
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(statusText(window).startsWith("Could not open " + broken + ": "))
      << statusText(window).toStdString();

  saveThroughMenu(window, file("saved.ply"));
  // These are still the 3 points of the first file, which the failed open left in place.
  EXPECT_EQ(statusText(window), "Saved " + file("saved.ply") + " (3 points)");
}

// A file dropped on the window opens; "Open recent" lists the last eight
// files, newest first, and drops one that has gone, saying so.
TEST_F(Files, OpensDroppedFilesAndKeepsTheRecentOnes) {
  // The list is kept in the settings, where files opened by other tests could still be.
  QSettings().remove("recentFiles");
  const QString dropped = plainFile(40);
  QMimeData data;
  data.setUrls({QUrl::fromLocalFile(dropped)});
  QDragEnterEvent enter(QPoint(400, 200), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&window, &enter);
  // In a real drag, Qt delivers the drop only to a window that has accepted the enter event.
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(400, 200), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&window, &drop);
  // Lets the event loop run, for work that the drop leaves to later events.
  QTest::qWait(200);
  EXPECT_EQ(probe.cloud().size(), 40u);
  expectNamesFile(probe.ui().lineEditName, dropped);

  std::vector<QString> files;
  for (int i = 0; i < 9; ++i) {
    PlyBuilder b;
    // File number i holds i + 1 points, so the size of the cloud tells which file is open.
    for (int k = 0; k <= i; ++k) b.points.push_back({double(k), 0, 0});
    files.push_back(write(("r" + std::to_string(i) + ".ply").c_str(), b.build()));
    openThroughMenu(window, files.back());
  }
  auto* recent = window.findChild<QMenu*>("menuOpen_recent");
  ASSERT_NE(recent, nullptr);
  QList<QAction*> entries = recent->actions();
  ASSERT_EQ(entries.size(), 8);
  // Nine files were opened after the dropped one. Eight entries hold r8 down to r1, so r0 and the
  // dropped file have fallen off the end.
  EXPECT_EQ(entries[0]->data().toString(), files[8]);
  EXPECT_EQ(entries[7]->data().toString(), files[1]);

  // Kept between runs.
  PCLViewer next;
  // A second window has opened nothing itself, so its eight entries can only come from the
  // settings.
  EXPECT_EQ(next.findChild<QMenu*>("menuOpen_recent")->actions().size(), 8);

  // Entries 0 to 3 are r8, r7, r6 and r5, and r5 holds 6 points.
  entries[3]->trigger();
  EXPECT_EQ(probe.cloud().size(), 6u);
  QFile::remove(files[2]);
  SeenMessage gone;
  QAction* goneEntry = nullptr;
  // Looked up by path in a fresh list, because opening r5 may have changed the order of the menu.
  for (QAction* entry : recent->actions())
    if (entry->data().toString() == files[2]) goneEntry = entry;
  ASSERT_NE(goneEntry, nullptr);
  ModalScript().then(readWarning(gone)).run([&] { goneEntry->trigger(); });
  EXPECT_TRUE(gone.text.contains("no longer exists")) << gone.text.toStdString();
  // Only the missing file leaves the list: 8 - 1 = 7.
  EXPECT_EQ(recent->actions().size(), 7);
  EXPECT_EQ(probe.cloud().size(), 6u);
}

// Other formats open through the same menu: a PCD as a cloud, an STL as a
// cloud with its model on the right.
TEST_F(Files, OpensPcdAndStlFiles) {
  auto sphere = fixtures::makeSphere(500, 1.0f);
  // No faces are passed, so the file is a plain cloud and the right side has to stay empty.
  core::io::writeCloudFile(dir.file("cloud.pcd"), *sphere, {});
  openThroughMenu(window, file("cloud.pcd"));
  EXPECT_EQ(probe.cloud().size(), 500u);
  EXPECT_LT(shareNotOf(probe.frame(), rightScene, kGrey), 0.001) << "no model";

  auto square = fixtures::makeCloud({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
  std::vector<pcl::Vertices> faces(2);
  faces[0].vertices = {0, 1, 2};
  faces[1].vertices = {0, 2, 3};
  core::io::writeCloudFile(dir.file("square.STL"), *square, faces);
  openThroughMenu(window, file("square.STL"));
  // STL stores three corners for each triangle, 6 in all for this square. The two corners on the
  // diagonal are shared, which leaves 4 points.
  EXPECT_EQ(probe.cloud().size(), 4u) << "shared corners merged";
  EXPECT_GT(shareNotOf(probe.frame(), rightScene, kGrey), 0.05) << "the model is drawn";
}

// A surface not yet saved is never lost without a question: closing the
// window, or opening another file, asks to save, discard or cancel, and
// each answer does what it says.
TEST_F(Files, UnsavedWorkAsksBeforeItIsSetAside) {
  // Makes a step that presses one button of the "unsavedWork" box. The name check keeps another
  // message box from being answered by mistake. `said` is written while the script runs, so the
  // string has to outlive it.
  auto answer = [](QMessageBox::StandardButton button, QString* said = nullptr) {
    return [button, said](QWidget* modal) {
      auto* box = qobject_cast<QMessageBox*>(modal);
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->objectName(), "unsavedWork");
      if (said) *said = box->text();
      clickButton(box->button(button));
    };
  };
  // Types the radius as a user would and ends with Return, which has to take the value and finish
  // the dialog in one go.
  auto reconstruct = [&] {
    ModalScript()
        .then([](QWidget* dialog) {
          auto* radius = dialog->findChild<QAbstractSpinBox*>("doubleSpinBoxSearchRadius");
          QLineEdit* edit = radius->findChild<QLineEdit*>();
          edit->selectAll();
          QTest::keyClicks(edit, "0.25");
          QTest::keyClick(edit, Qt::Key_Return);
        })
        .run([&] { clickButton(probe.ui().pushButtonGreedy); });
    // Makes sure there is unsaved work; without a surface the questions below would not be asked.
    ASSERT_GT(probe.mesh().polygons.size(), 100u);
  };
  fixtures::writeFile(dir.file("sphere.ply"),
                      core::io::formatAsciiPly(*fixtures::makeSphere(1500, 1.0f), {}));
  openThroughMenu(window, file("sphere.ply"));
  reconstruct();

  // Cancel: the window stays, with its surface.
  QString said;
  ModalScript().then(answer(QMessageBox::Cancel, &said)).run([&] { window.close(); });
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(said.contains("surface")) << said.toStdString();
  EXPECT_GT(probe.mesh().polygons.size(), 100u);

  // Opening another file: Cancel keeps the surface, Discard lets it go.
  const std::string other = plainFile(50).toStdString();
  // The question comes after the file is chosen, and the steps follow that order.
  // openThroughMenu() would not do here, since it answers the question with Discard by itself.
  ModalScript()
      .then(chooseFile(QString::fromStdString(other)))
      .then(answer(QMessageBox::Cancel))
      .run([&] { probe.ui().actionOpen_file->trigger(); });
  EXPECT_GT(probe.mesh().polygons.size(), 100u);
  ModalScript()
      .then(chooseFile(QString::fromStdString(other)))
      .then(answer(QMessageBox::Discard))
      .run([&] { probe.ui().actionOpen_file->trigger(); });
  EXPECT_TRUE(probe.mesh().polygons.empty());
  EXPECT_EQ(probe.cloud().size(), 50u);
  // Nothing new since the open: closing asks nothing.
  window.close();
  // No script is running for this close, so a question would have been left without an answer.
  EXPECT_FALSE(window.isVisible());

  // Save: the surface is written, then the window closes.
  window.show();
  // Closing only hid the window; the object lives on and has to be exposed again before it is
  // used.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  openThroughMenu(window, file("sphere.ply"));
  reconstruct();
  // Save leads on to a file dialog, and the window may close only once that file has been written.
  ModalScript().then(answer(QMessageBox::Save)).then(chooseFile(file("kept.ply"))).run([&] {
    window.close();
  });
  EXPECT_FALSE(window.isVisible());
  // Faces in the file show that the surface was saved, not just its points.
  EXPECT_NE(fixtures::readFile(dir.file("kept.ply")).find("element face"), std::string::npos);
}
