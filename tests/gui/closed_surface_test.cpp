/*
 * Drives the viewer's main window through its real menus, buttons and dialogs to check surfaces
 * that end up closed: one reconstructed from a sphere, one with its holes filled, and one opened
 * from a mesh file. Each test writes a file into a temporary folder, opens it, answers the dialogs
 * through a ModalScript, and reads the outcome from the probe, the labels, the status bar and the
 * drawn frame. What the tests save is then read from disk again, so the file is checked apart from
 * the mesh in memory. A dialog's answers have to be scripted before the button that opens it is
 * pressed, because the press does not return while the dialog is open.
 */
#include <gtest/gtest.h>
#include <pcl/conversions.h>
#include <vtkFeatureEdges.h>
#include <vtkPLYReader.h>
#include <vtkPolyData.h>

#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QMainWindow>
#include <QPushButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QTest>

#include "core/io/file_formats.h"
#include "core/io/ply_writer.h"
#include "core/surface/mesh_borders.h"
#include "gui_support.h"
#include "support/fixtures.h"

namespace {

// GoogleTest builds a new fixture for each test, so each starts with its own folder and window.
// The order of the fields matters: `probe` is made from `window` and must come after it, and since
// destruction runs backwards the window goes before the folder with its files.
class ClosedSurfaces : public ::testing::Test {
 protected:
  void SetUp() override {
    window.show();
    // The frames compared below are grabbed from the shown widget. A fatal failure in SetUp keeps
    // the test body from running.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  // Uses the same name each time, so a second call in one test overwrites the first file.
  void open(const core::Cloud& cloud) {
    fixtures::writeFile(dir.file("in.ply"), core::io::formatAsciiPly(cloud, {}));
    openThroughMenu(window, QString::fromStdString(dir.file("in.ply")));
  }
  // Presses `button`, lets `fill` set the dialog up, then presses "Finish".
  void finishDialog(QWidget* button, const std::function<void(QWidget*)>& fill) {
    ModalScript()
        .then([&](QWidget* dialog) {
          // Runs inside the dialog's own event loop, before the press, so the values are in place
          // when the dialog finishes.
          fill(dialog);
          QTest::mousePress(dialog->findChild<QPushButton*>("pushButton"), Qt::LeftButton);
        })
        .run([&] { pressButton(button); });
  }
  QString status() { return statusText(window); }

  fixtures::TempDir dir;
  PCLViewer window;
  PCLViewerProbe probe{window};
};

// Boundary edges of the surface a PLY file holds, found by VTK.
vtkIdType boundaryEdgesInFile(const std::string& path, vtkIdType* cells) {
  // A boundary edge belongs to one polygon only, so a count of 0 means the surface has no opening.
  // A surface with no polygons also counts 0, which is why the caller gets the number of polygons
  // too.
  auto reader = vtkSmartPointer<vtkPLYReader>::New();
  reader->SetFileName(path.c_str());
  auto edges = vtkSmartPointer<vtkFeatureEdges>::New();
  edges->SetInputConnection(reader->GetOutputPort());
  edges->BoundaryEdgesOn();
  // The filter puts all kinds of edges into one output. Left on, sharp creases such as the sides
  // of a box would be counted as openings.
  edges->FeatureEdgesOff();
  edges->ManifoldEdgesOff();
  edges->NonManifoldEdgesOff();
  // The pipeline runs here; before this call the reader has no polygons to count.
  edges->Update();
  *cells = reader->GetOutput()->GetNumberOfPolys();
  return edges->GetOutput()->GetNumberOfLines();
}

}  // namespace

TEST_F(ClosedSurfaces, ASphereBecomesAClosedSurfaceThatIsSavedAndOpensAgain) {
  open(*fixtures::makeSphere(3000, 1.0f, 0.002f));
  QString title;
  finishDialog(probe.ui().pushButtonPoisson, [&](QWidget* dialog) {
    title = dialog->windowTitle();
    // Read before it is changed: 8 is the starting value, and the 6 set next is what the end of
    // the test looks for when the dialog opens again.
    EXPECT_EQ(dialog->findChild<QSpinBox*>("spinBoxDepth")->value(), 8);
    dialog->findChild<QSpinBox*>("spinBoxDepth")->setValue(6);
  });
  EXPECT_EQ(title, "Closed surface");
  const std::size_t triangles = probe.mesh().polygons.size();
  // Fatal, because an empty surface would have no boundary edges and could pass for a closed one
  // below.
  ASSERT_GT(triangles, 500u);
  EXPECT_EQ(status(), QString("Closed surface: %1 triangles").arg(triangles));
  EXPECT_EQ(probe.ui().lineEditPointsTri->text(),
            "Number of triangles: " + QString::number(triangles));
  EXPECT_TRUE(probe.ui().labelReport->text().contains("closed"))
      << probe.ui().labelReport->text().toStdString();
  EXPECT_GT(shareNotOf(probe.frame(), leftScene, kBlack), 0.1) << "the surface is drawn";

  // Saved with its own vertices, and whole.
  const QString saved = QString::fromStdString(dir.file("closed.ply"));
  ModalScript().then(chooseFile(saved)).run([&] { probe.ui().actionSave_file->trigger(); });
  ASSERT_TRUE(status().startsWith("Saved " + saved + " (")) << status().toStdString();
  vtkIdType cells = 0;
  EXPECT_EQ(boundaryEdgesInFile(saved.toStdString(), &cells), 0);
  // Together with the zero above, this shows that the file is closed because it is whole, not
  // because it is empty.
  EXPECT_EQ(static_cast<std::size_t>(cells), triangles);

  // Opened again: its vertices are the points, its surface the model.
  openThroughMenu(window, saved);
  // A count other than 3000 shows that the surface's own vertices were opened, not the points it
  // was made from.
  EXPECT_NE(probe.cloud().size(), 3000u);
  for (const auto& p : probe.cloud().points) ASSERT_NEAR(p.getVector3fMap().norm(), 1.0, 0.03);
  EXPECT_GT(shareNotOf(probe.frame(), rightScene, kGrey), 0.02) << "the surface on the right";

  // The dialog opens with the values last used.
  int depth = 0;
  ModalScript()
      .then([&](QWidget* dialog) {
        depth = dialog->findChild<QSpinBox*>("spinBoxDepth")->value();
        // Closed without "Finish": this visit only reads the value.
        dialog->close();
      })
      .run([&] { pressButton(probe.ui().pushButtonPoisson); });
  EXPECT_EQ(depth, 6);
}

// The steps build on each other: no surface, a surface with a large hole, a limit too small for
// it, a limit large enough, and last a cloud swapped under the surface.
TEST_F(ClosedSurfaces, HolesUpToTheChosenSizeAreFilled) {
  SeenMessage none;
  open(*fixtures::makeSphere(500, 1.0f));
  ModalScript().then(readWarning(none)).run([&] { pressButton(probe.ui().pushButtonFillHoles); });
  EXPECT_EQ(none.text, "There is no surface yet. Reconstruct one first.");

  // A sphere with a cap cut away has one hole of some thirty edges.
  core::Cloud cut;
  for (const auto& p : fixtures::makeSphere(2000, 1.0f)->points)
    if (p.y < 0.8f) cut.points.push_back(p);
  open(cut);
  finishDialog(probe.ui().pushButtonGreedy, [](QWidget* dialog) {
    auto* radius = dialog->findChild<QDoubleSpinBox*>("doubleSpinBoxSearchRadius");
    // At y = 0.8 the cut is a circle of radius 0.6, so the hole is 1.2 across. A search radius of
    // 0.25 cannot bridge it, and the hole is still there to be filled.
    radius->setValue(0.25);
  });
  const std::size_t before = fixtures::countBorderEdges(probe.mesh().polygons);
  // The bounds belong together: at least 20 border edges lies above the limit of 10 tried first,
  // and the later limit of 200 leaves ample room.
  ASSERT_GE(before, 20u);
  const std::size_t points = probe.cloud().size();

  finishDialog(probe.ui().pushButtonFillHoles, [](QWidget* dialog) {
    EXPECT_EQ(dialog->windowTitle(), "Fill holes");
    dialog->findChild<QSpinBox*>("spinBoxMaximumBorderEdges")->setValue(10);
  });
  // Not compared with `before`, since gaps of up to 10 edges may rightly have been closed.
  EXPECT_GE(fixtures::countBorderEdges(probe.mesh().polygons), 20u) << "larger than the limit";

  finishDialog(probe.ui().pushButtonFillHoles, [](QWidget* dialog) {
    dialog->findChild<QSpinBox*>("spinBoxMaximumBorderEdges")->setValue(200);
  });
  EXPECT_EQ(fixtures::countBorderEdges(probe.mesh().polygons), 0u);
  EXPECT_TRUE(status().startsWith("Filled")) << status().toStdString();
  EXPECT_EQ(probe.cloud().size(), points) << "the points stay as they are";

  // Saved whole, the filled surface keeps the points first.
  const QString saved = QString::fromStdString(dir.file("filled.ply"));
  ModalScript().then(chooseFile(saved)).run([&] { probe.ui().actionSave_file->trigger(); });
  ASSERT_TRUE(status().startsWith("Saved " + saved + " (")) << status().toStdString();
  vtkIdType cells = 0;
  EXPECT_EQ(boundaryEdgesInFile(saved.toStdString(), &cells), 0);

  // After smoothing, the surface no longer belongs to the points.
  probe.updateCloudView(fixtures::makeSphere(300, 1.0f));
  SeenMessage mismatch;
  ModalScript().then(readWarning(mismatch)).run([&] {
    pressButton(probe.ui().pushButtonFillHoles);
  });
  EXPECT_TRUE(mismatch.text.contains("no longer matches")) << mismatch.text.toStdString();
}

// A mesh file opens as a surface: reported on, filled and saved like one
// made here, and drawn on both sides.
TEST_F(ClosedSurfaces, AnOpenedMeshIsASurfaceThatIsFilledAndSaved) {
  // A unit box without its top: 8 corners, 10 triangles, one square hole.
  const std::string box =
      "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1\n"
      "f 1 3 2\nf 1 4 3\n"                    // bottom, facing down
      "f 1 2 6\nf 1 6 5\nf 2 3 7\nf 2 7 6\n"  // sides, facing out
      "f 3 4 8\nf 3 8 7\nf 4 1 5\nf 4 5 8\n";
  // OBJ counts vertices from 1, so "f 1 3 2" uses the corners (0,0,0), (1,1,0) and (1,0,0), whose
  // normal points down.
  fixtures::writeFile(dir.file("box.obj"), box);
  const QString file = QString::fromStdString(dir.file("box.obj"));
  openThroughMenu(window, file);
  auto& ui = probe.ui();
  EXPECT_EQ(ui.lineEditPointsTri->text(), "Number of triangles: 10");
  EXPECT_FALSE(ui.labelReport->text().isEmpty());
  EXPECT_TRUE(status().endsWith(", 10 triangles")) << status().toStdString();
  // Each of the four top edges belongs to a single side triangle; every other edge is shared by
  // two.
  EXPECT_EQ(fixtures::countBorderEdges(probe.mesh().polygons), 4u);
  EXPECT_GT(shareNotOf(probe.frame(), leftScene, kBlack), 0.02) << "the surface on the left";
  EXPECT_GT(shareNotOf(probe.frame(), rightScene, kGrey), 0.02) << "the model on the right";

  finishDialog(ui.pushButtonFillHoles, [](QWidget* dialog) {
    dialog->findChild<QSpinBox*>("spinBoxMaximumBorderEdges")->setValue(200);
  });
  EXPECT_EQ(fixtures::countBorderEdges(probe.mesh().polygons), 0u);
  const std::size_t filled = probe.mesh().polygons.size();
  // A square needs at least two triangles, so 10 + 2 = 12. It is a lower bound because a fill that
  // adds a vertex in the middle would need four.
  EXPECT_GE(filled, 12u);
  EXPECT_EQ(ui.lineEditPointsTri->text(), QString("Number of triangles: %1").arg(filled));

  // Saved as OBJ, the file holds the closed box.
  saveThroughMenu(window, QString::fromStdString(dir.file("closed.obj")));
  const core::io::OpenedFile saved = core::io::readCloudFile(dir.file("closed.obj"));
  EXPECT_EQ(saved.modelFaces.size(), filled);
  EXPECT_EQ(fixtures::countBorderEdges(saved.modelFaces), 0u);

  // Back shows the points alone; a save then offers no surface format.
  pressButton(ui.pushButtonBack);
  EXPECT_EQ(ui.lineEditPointsTri->text(), "Number of triangles: 0");
  QStringList offered;
  ModalScript()
      .then([&](QWidget* dialog) {
        // The filters are read while the dialog is open; the queued reject then ends it without
        // saving.
        offered = qobject_cast<QFileDialog*>(dialog)->nameFilters();
        QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
      })
      .run([&] { ui.actionSave_file->trigger(); });
  // Without this, an empty list would skip the loop and pass unchecked.
  EXPECT_FALSE(offered.isEmpty());
  for (const QString& filter : offered)
    EXPECT_FALSE(filter.contains("STL")) << filter.toStdString();
}
