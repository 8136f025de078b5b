// A value a dialog's box cannot hold is refused where it was typed: the
// dialog stays open and says what the box takes, and nothing runs. A value
// the box holds is used exactly as typed.
#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>
#include <algorithm>

#include "core/io/ply_writer.h"
#include "gui_support.h"
#include "mls.h"
#include "support/fixtures.h"

namespace {

// Drives the modal dialogs of a shown PCLViewer with real key and mouse events and compares the
// window's state before and after. A button opens a dialog, a callback types into one of its
// boxes, and what it sees is copied into locals, because the dialog is closed by the time the
// expectations run. The table of refused values runs against one window, so a row that changed the
// cloud or surface would also upset the rows after it. The cloud must be opened and a surface
// built before that loop. Accepted values are checked by their effects: a new cloud, a new status,
// or the parameters a reopened dialog reports.
struct Refused {
  const char* dialog;  // the window's button that opens it
  const char* box;
  const char* typed;
  const char* says;  // what the message tells the box takes
};

// Every ranged box of every dialog: 0, a negative value, a value above the
// range, and more decimals than the box shows.
const Refused kRefused[] = {
    {"pushButtonMLS", "doubleSpinBoxSearchRadius", "0", "from 0.0001 to 10000"},
    {"pushButtonMLS", "doubleSpinBoxSearchRadius", "-0.5", "from 0.0001 to 10000"},
    {"pushButtonMLS", "doubleSpinBoxSearchRadius", "20000", "from 0.0001 to 10000"},
    {"pushButtonMLS", "doubleSpinBoxSearchRadius", "0.12345", "at most 4 decimals"},
    {"pushButtonGreedy", "doubleSpinBoxSearchRadius", "0", "from 0.0001 to 10000"},
    {"pushButtonGreedy", "doubleSpinBoxSearchRadius", "-1", "from 0.0001 to 10000"},
    {"pushButtonGreedy", "doubleSpinBoxSearchRadius", "10000.5", "from 0.0001 to 10000"},
    {"pushButtonGreedy", "doubleSpinBoxMU", "0", "from 0.01 to 99.99"},
    {"pushButtonGreedy", "doubleSpinBoxMU", "-2", "from 0.01 to 99.99"},
    {"pushButtonGreedy", "doubleSpinBoxMU", "150", "from 0.01 to 99.99"},
    {"pushButtonGreedy", "doubleSpinBoxMU", "2.555", "at most 2 decimals"},
    {"pushButtonGreedy", "doubleSpinBoxMaximumNearestNeigbors", "0", "from 1 to 1000"},
    {"pushButtonGreedy", "doubleSpinBoxMaximumNearestNeigbors", "-5", "from 1 to 1000"},
    {"pushButtonGreedy", "doubleSpinBoxMaximumNearestNeigbors", "2000", "from 1 to 1000"},
    {"pushButtonGreedy", "doubleSpinBoxMaximumNearestNeigbors", "150.7", "without decimals"},
    {"pushButtonGreedy", "doubleSpinBoxMaximumSurfaceAngle", "-0.5", "from 0 to 99.99"},
    {"pushButtonGreedy", "doubleSpinBoxMaximumSurfaceAngle", "100", "from 0 to 99.99"},
    {"pushButtonGreedy", "doubleSpinBoxMinimumAngle", "-1", "from 0 to 99.99"},
    {"pushButtonGreedy", "doubleSpinBoxMinimumAngle", "123", "from 0 to 99.99"},
    {"pushButtonGreedy", "doubleSpinBoxMaximumAngle", "-2", "from 0 to 99.99"},
    {"pushButtonGreedy", "doubleSpinBoxMaximumAngle", "100", "from 0 to 99.99"},
    {"pushButtonGreedy", "doubleSpinBoxMaximumAngle", "0.785", "at most 2 decimals"},
    {"pushButtonPoisson", "spinBoxDepth", "0", "from 4 to 13"},
    {"pushButtonPoisson", "spinBoxDepth", "-8", "from 4 to 13"},
    {"pushButtonPoisson", "spinBoxDepth", "14", "from 4 to 13"},
    {"pushButtonPoisson", "spinBoxDepth", "8.5", "whole number"},
    {"pushButtonPoisson", "doubleSpinBoxSamplesPerNode", "0", "from 1 to 100"},
    {"pushButtonPoisson", "doubleSpinBoxSamplesPerNode", "-1", "from 1 to 100"},
    {"pushButtonPoisson", "doubleSpinBoxSamplesPerNode", "101", "from 1 to 100"},
    {"pushButtonPoisson", "doubleSpinBoxPointWeight", "-4", "from 0 to 100"},
    {"pushButtonPoisson", "doubleSpinBoxPointWeight", "100.1", "from 0 to 100"},
    {"pushButtonPoisson", "doubleSpinBoxPointWeight", "4.25", "at most 1 decimal"},
    {"pushButtonPoisson", "doubleSpinBoxTrimSpacings", "0", "from 0.5 to 1000"},
    {"pushButtonPoisson", "doubleSpinBoxTrimSpacings", "-3", "from 0.5 to 1000"},
    {"pushButtonPoisson", "doubleSpinBoxTrimSpacings", "1001", "from 0.5 to 1000"},
    {"pushButtonPoisson", "doubleSpinBoxTrimDensity", "0", "from 0.01 to 0.99"},
    {"pushButtonPoisson", "doubleSpinBoxTrimDensity", "-0.1", "from 0.01 to 0.99"},
    {"pushButtonPoisson", "doubleSpinBoxTrimDensity", "1", "from 0.01 to 0.99"},
    {"pushButtonPoisson", "doubleSpinBoxTrimDensity", "0.055", "at most 2 decimals"},
    {"pushButtonFillHoles", "spinBoxMaximumBorderEdges", "0", "from 3 to 1000000"},
    {"pushButtonFillHoles", "spinBoxMaximumBorderEdges", "-50", "from 3 to 1000000"},
    {"pushButtonFillHoles", "spinBoxMaximumBorderEdges", "2", "from 3 to 1000000"},
    {"pushButtonFillHoles", "spinBoxMaximumBorderEdges", "1000001", "from 3 to 1000000"},
};

// Both ends are passed to std::equal, so lists of different length compare unequal instead of
// reading past the shorter one. Order counts: a triangle {0, 1, 2} does not match {1, 2, 0}.
bool sameTriangles(const std::vector<pcl::Vertices>& a, const std::vector<pcl::Vertices>& b) {
  return std::equal(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const pcl::Vertices& x, const pcl::Vertices& y) { return x.vertices == y.vertices; });
}

// Typing goes to the spin box's inner line edit, since setting a value through the box would bound
// it to the range and never produce a refused text. Gives null when the dialog has no such box.
QLineEdit* lineEditOf(QWidget* dialog, const char* name) {
  auto* box = dialog->findChild<QAbstractSpinBox*>(name);
  return box ? box->findChild<QLineEdit*>() : nullptr;
}

// Replaces the box's text as a user would, and confirms it with Return.
void typeAndConfirm(QLineEdit* edit, const QString& text) {
  // With the whole text selected, one Backspace empties the box; otherwise the keys would be added
  // to the value already there.
  edit->selectAll();
  QTest::keyClick(edit, Qt::Key_Backspace);
  QTest::keyClicks(edit, text);
  QTest::keyClick(edit, Qt::Key_Return);
}

// What a dialog showed after a refused value.
struct Seen {
  // The flags start false, so a script that never ran or stopped early fails the expectations
  // instead of passing unnoticed.
  bool openAfterReturn = false;
  bool openAfterFinish = false;
  QString text;     // the box's text after Return
  QString message;  // the dialog's line, when shown
};

class TypedValues : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running on a window that never appeared.
  void SetUp() override {
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  QPushButton* button(const char* name) { return window.findChild<QPushButton*>(name); }
  // Opens a dialog, lets `act` drive it, and closes it if it is still open.
  void inDialog(const char* opener, const std::function<void(QWidget*)>& act) {
    ModalScript()
        .then([&](QWidget* dialog) {
          // `act` may already have closed the dialog, as an accepted Return does. Only a dialog
          // still visible is rejected, and the call is queued so that it runs from the event loop
          // after this step has returned.
          act(dialog);
          if (dialog->isVisible())
            QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
        })
        .run([&] { pressButton(button(opener)); });
  }
  // Empty both when there is no such label and when it is hidden, so old text left in a hidden
  // label does not count. A closed dialog hides its children too, so this must be read while the
  // dialog is open.
  QString message(QWidget* dialog) {
    auto* line = dialog->findChild<QLabel*>("labelRefused");
    return line && line->isVisible() ? line->text() : QString();
  }

  // Members are destroyed in reverse order: the probe goes before the window it refers to, and the
  // folder outlives both.
  fixtures::TempDir dir;
  PCLViewer window;
  PCLViewerProbe probe{window};
};

}  // namespace

TEST_F(TypedValues, ABoxRefusesWhatItCannotHoldAndNothingRuns) {
  fixtures::writeFile(dir.file("in.ply"),
                      core::io::formatAsciiPly(*fixtures::makeSphere(1500, 1.0f), {}));
  openThroughMenu(window, QString::fromStdString(dir.file("in.ply")));
  // A surface of the current points, so that every dialog opens.
  inDialog("pushButtonGreedy", [](QWidget* dialog) {
    typeAndConfirm(lineEditOf(dialog, "doubleSpinBoxSearchRadius"), "0.25");
  });
  // A closed surface through all 1500 points of a sphere would have 2 * 1500 - 4 = 2996 triangles,
  // so 1000 shows that a real surface was built without asking for a perfect one.
  ASSERT_GT(probe.mesh().polygons.size(), 1000u);
  // Clouds are compared by address, so even a replacement with equal points would be noticed. The
  // polygons are copied, to stay as they were whatever happens to the stored mesh.
  const core::Cloud* cloud = probe.cloudIdentity();
  const core::Cloud* previous = probe.previousIdentity();
  const auto polygons = probe.mesh().polygons;
  const QString status = statusText(window);

  for (const Refused& c : kRefused) {
    SCOPED_TRACE(std::string(c.dialog) + " " + c.box + " " + c.typed);
    Seen seen;
    inDialog(c.dialog, [&](QWidget* dialog) {
      // Trimming is switched on before anything is typed into its boxes; dialogs without these
      // check boxes give null and skip the step.
      if (auto* trim = dialog->findChild<QCheckBox*>("checkBoxTrim")) trim->setChecked(true);
      if (auto* trim = dialog->findChild<QCheckBox*>("checkBoxTrimDensity")) trim->setChecked(true);
      QLineEdit* edit = lineEditOf(dialog, c.box);
      // This leaves only the callback, not the test; `seen` then keeps its false flags and the row
      // fails below.
      ASSERT_NE(edit, nullptr);
      typeAndConfirm(edit, c.typed);
      // Read before "Finish" is pressed, so that the two ways of confirming are judged separately
      // on the same text.
      seen.openAfterReturn = dialog->isVisible();
      seen.text = edit->text();
      seen.message = message(dialog);
      QTest::mousePress(dialog->findChild<QPushButton*>("pushButton"), Qt::LeftButton);
      seen.openAfterFinish = dialog->isVisible();
    });
    EXPECT_TRUE(seen.openAfterReturn);
    EXPECT_TRUE(seen.openAfterFinish) << "\"Finish\" refuses too";
    EXPECT_EQ(seen.text, c.typed) << "kept as typed";
    // The reason must fit the fault: 0.12345 lies within 0.0001 to 10000 but has five decimals, so
    // the message has to speak of decimals, not of the range.
    EXPECT_TRUE(seen.message.contains(c.says)) << seen.message.toStdString();
    EXPECT_TRUE(seen.message.contains(QString("\"%1\"").arg(c.typed)))
        << seen.message.toStdString();
    // Nothing ran: the same cloud, history, surface and status.
    EXPECT_EQ(probe.cloudIdentity(), cloud);
    EXPECT_EQ(probe.previousIdentity(), previous);
    EXPECT_TRUE(sameTriangles(probe.mesh().polygons, polygons));
    EXPECT_EQ(statusText(window), status);
  }

  // Values each box holds but the core refuses together: the core's reason.
  Seen crossed;
  inDialog("pushButtonGreedy", [&](QWidget* dialog) {
    // 2.5 is within this box's own 0 to 99.99, so the refusal has to come from the check of the
    // values together.
    typeAndConfirm(lineEditOf(dialog, "doubleSpinBoxMinimumAngle"), "2.5");
    crossed.openAfterReturn = dialog->isVisible();
    crossed.message = message(dialog);
  });
  EXPECT_TRUE(crossed.openAfterReturn);
  EXPECT_EQ(crossed.message,
            QString::fromStdString(
                core::TriangulationParams{0.03, 2.5, 100, 0.79, 2.5, 2.09}.validate()));
  EXPECT_TRUE(sameTriangles(probe.mesh().polygons, polygons));

  // Fixed where it was typed, the value runs, and the line goes.
  QString afterFix = "unset";
  inDialog("pushButtonFillHoles", [&](QWidget* dialog) {
    QLineEdit* edit = lineEditOf(dialog, "spinBoxMaximumBorderEdges");
    typeAndConfirm(edit, "0");
    // Without a message shown first, finding none after the correction would prove nothing.
    ASSERT_FALSE(message(dialog).isEmpty());
    edit->selectAll();
    QTest::keyClicks(edit, "20");
    // Read before Return, so it is the typing itself that must clear the message.
    afterFix = message(dialog);
    QTest::keyClick(edit, Qt::Key_Return);
  });
  // The starting text "unset" makes this fail if the callback stopped before reading the message.
  EXPECT_EQ(afterFix, "");
  EXPECT_NE(statusText(window), status) << "the filling ran";
}

TEST_F(TypedValues, AValueTheBoxHoldsIsUsedExactlyAsTyped) {
  fixtures::writeFile(dir.file("in.ply"),
                      core::io::formatAsciiPly(*fixtures::makeSphere(1500, 1.0f, 0.02f), {}));
  openThroughMenu(window, QString::fromStdString(dir.file("in.ply")));
  const core::Cloud* opened = probe.cloudIdentity();
  bool closed = false;
  inDialog("pushButtonMLS", [&](QWidget* dialog) {
    typeAndConfirm(lineEditOf(dialog, "doubleSpinBoxSearchRadius"), "0.1234");
    // Taken inside the callback, before inDialog could close the dialog itself and hide a Return
    // that did nothing.
    closed = !dialog->isVisible();
  });
  EXPECT_TRUE(closed) << "Return presses \"Finish\"";
  EXPECT_NE(probe.cloudIdentity(), opened) << "the smoothing ran";
  EXPECT_EQ(probe.previousIdentity(), opened);
  // The dialog remembers the radius the run was given, to the bit.
  double remembered = 0;
  QString shown;
  inDialog("pushButtonMLS", [&](QWidget* dialog) {
    // The cast is unchecked and relies on this button opening an MLS dialog. Nothing is typed this
    // time, so the values are those kept from the run.
    remembered = static_cast<MLS*>(dialog)->parameters().searchRadius;
    shown = lineEditOf(dialog, "doubleSpinBoxSearchRadius")->text();
  });
  // Exact equality is meant: 0.1234 fits the box's four decimals, and a detour through float would
  // already give a different double.
  EXPECT_EQ(remembered, 0.1234);
  EXPECT_EQ(shown, "0.1234");
}
