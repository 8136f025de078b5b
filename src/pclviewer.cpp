/*
 * Turns the user's actions in the main window into changes of the document and of the scene. Slots
 * for opening, smoothing, reconstructing, filling and saving check what the document holds, ask
 * for a file or parameters, and pass the long work to runStep. The work fills locals of the
 * calling function, and the document and scene take them over only when runStep returns true, so a
 * cancelled or failed step changes neither. After a change of the document, showDocumentState
 * rereads its figures and the scene gets new layers. Drawn points are cached per cloud in
 * cloudLayers, which must follow the document and the chosen colouring.
 */
#include "pclviewer.h"

#include <pcl/common/common.h>
#include <pcl/console/print.h>

#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QSettings>
#include <QShortcut>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <iostream>

#include "closed_surface.h"
#include "core/error.h"
#include "core/geometry/normals.h"
#include "core/io/file_formats.h"
#include "core/pipeline/attribute_text.h"
#include "core/pipeline/run_forecast.h"
#include "core/pipeline/steps.h"
#include "fill_holes.h"
#include "gf3.h"
#include "mls.h"
#include "path_label.h"
#include "recent_files.h"
#include "scene_view.h"
#include "ui_pclviewer.h"

namespace {
const char* const kNoPoints = "There are no points in your cloud.";
const char* const kNoSurface = "There is no surface yet. Reconstruct one first.";
const char* const kSurfaceMismatchForFilling =
    "The reconstructed surface no longer matches the current points. Reconstruct the surface "
    "again before filling its holes.";

// Gives the core a path in the encoding the platform uses for file names. A plain toStdString()
// yields UTF-8, which may name a different file where the local encoding is another one.
std::string localPath(const QString& name) {
  return QFile::encodeName(name).toStdString();
}
}  // namespace

PCLViewer::PCLViewer(QWidget* parent)
    : QMainWindow(parent), ui(new Ui::PCLViewer), runner(new JobRunner(this)) {
  // Slots named on_<object>_<signal> are connected by name in here, so renaming a widget or its
  // slot silently breaks the link. Widgets made further down do not exist yet and are connected by
  // hand.
  ui->setupUi(this);
  setWindowTitle("3D surface reconstruction");

  // These controls need points to work on. They stay off until openFile has loaded a first file
  // and turns them on.
  ui->pushButtonMLS->setDisabled(true);
  ui->pushButtonGreedy->setDisabled(true);
  ui->pushButtonPoisson->setDisabled(true);
  ui->pushButtonFillHoles->setDisabled(true);
  ui->pushButtonBack->setDisabled(true);
  ui->checkBox->setDisabled(true);
  ui->actionSave_file->setDisabled(true);

  scene = std::make_unique<SceneView>(ui->qvtkWidget);
  // What the points and surfaces are coloured by, kept between runs.
  colouringBox = new QComboBox(this);
  colouringBox->setObjectName("comboBoxColouring");
  // The order of the entries must follow the values of Colouring, because the index of the chosen
  // entry is cast straight to it.
  colouringBox->addItems({"Colour", "Intensity", "Height"});
  colouringBox->setToolTip(
      "Colour points and surfaces by their own colours, their intensity "
      "or their height (what the data lacks falls back to height)");
  // The stored number is cast to an enum and used as an index, so it is held within 0 to 2: a
  // stored 7 becomes 2, and text that is no number reads as 0.
  colouring =
      static_cast<Colouring>(std::clamp(QSettings().value("view/colouring", 0).toInt(), 0, 2));
  colouringBox->setCurrentIndex(static_cast<int>(colouring));
  // activated is sent only for a choice made by the user, so setting the index from code neither
  // writes the setting nor redraws.
  connect(colouringBox, qOverload<int>(&QComboBox::activated), this, [this](int chosen) {
    colouring = static_cast<Colouring>(chosen);
    QSettings().setValue("view/colouring", chosen);
    redrawInColouring();
  });
  ui->panelLayout->insertWidget(ui->panelLayout->indexOf(ui->lineEditSpacing) + 1, colouringBox);
  attributesText = new QLabel(this);
  attributesText->setObjectName("labelAttributes");
  attributesText->setWordWrap(true);
  // Goes in at the same place as the colouring box did, directly below the spacing, and so pushes
  // that box down: the order becomes spacing, attributes, colouring.
  ui->panelLayout->insertWidget(ui->panelLayout->indexOf(ui->lineEditSpacing) + 1, attributesText);
  statusText = new QLabel(this);
  statusText->setObjectName("statusText");
  statusText->setWordWrap(true);
  statusText->setTextInteractionFlags(Qt::TextSelectableByMouse);
  ui->statusBar->addWidget(statusText, 1);

  // Back and quit from the keyboard; open and save have theirs in the form.
  auto* back = new QShortcut(QKeySequence::Undo, this);
  connect(back, &QShortcut::activated, this, [this] {
    // The shortcut works independently of the button, so the button's state is asked for here.
    // Without the test, undo would act before a file is open or while setControlsBusy has the
    // button turned off.
    if (ui->pushButtonBack->isEnabled()) on_pushButtonBack_pressed();
  });
  auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
  // Goes through closeEvent like the window's own close button, so a running step and unsaved work
  // are asked about here too.
  connect(quit, &QShortcut::activated, this, &QWidget::close);

  // "Open recent" stands right after "Open file"; the menu's own entries
  // keep their order.
  recentMenu = new QMenu("Open recent", this);
  recentMenu->setObjectName("menuOpen_recent");
  ui->menuFile->insertMenu(ui->actionSave_file, recentMenu);
  recent = new RecentFiles(recentMenu, this);
  connect(recent, &RecentFiles::chosen, this, &PCLViewer::openRecent);
  setAcceptDrops(true);

  const QByteArray geometry = QSettings().value("window/geometry").toByteArray();
  if (!geometry.isEmpty()) restoreGeometry(geometry);
}

PCLViewer::~PCLViewer() {
  // A job can still be reading members such as the document and the colouring, so it has to end
  // before any of them is destroyed.
  runner->cancelAndWait();
  delete ui;
}

// Closing during a step cancels it; the window closes once the step has
// let go of the state.
void PCLViewer::closeEvent(QCloseEvent* event) {
  if (runner->running()) {
    // Once the user has agreed to cancel, further attempts to close skip the question and only
    // repeat the cancel request.
    if (!closeWhenStepEnds) {
      QMessageBox ask(QMessageBox::Question, "Step running",
                      "A step is still running. Cancel it and close the window?",
                      QMessageBox::Yes | QMessageBox::No, this);
      ask.setObjectName("stepRunning");
      ask.setDefaultButton(QMessageBox::No);
      // The step can end by itself while the question is open. There is then nothing left to
      // cancel: a Yes posts a new close, which comes back here with no step running and reaches
      // the question about unsaved work, while a No just keeps the window.
      if (ask.exec() != QMessageBox::Yes || !runner->running()) {
        event->ignore();
        if (ask.result() == QMessageBox::Yes)
          QMetaObject::invokeMethod(this, "close", Qt::QueuedConnection);
        return;
      }
    }
    // runStep reads this flag when the job has ended and posts the close that is refused here.
    closeWhenStepEnds = true;
    runner->cancel();
    event->ignore();
    return;
  }
  // Cleared before the next question, because the user may still cancel there. If the flag stayed
  // set, the next step would drop its result and close the window.
  closeWhenStepEnds = false;
  if (!maySetWorkAside("closing the window")) {
    event->ignore();
    return;
  }
  // Stored only once nothing can refuse the close any more.
  QSettings().setValue("window/geometry", saveGeometry());
  QMainWindow::closeEvent(event);
}

// Returns true when the caller may replace the work or close the window: nothing is unsaved, the
// user discards it, or the save went through. Cancel and dismissing the box both end in the
// default branch and give false.
bool PCLViewer::maySetWorkAside(const QString& before) {
  if (!doc.unsaved()) return true;
  QMessageBox ask(QMessageBox::Question, "Unsaved work",
                  QString("The %1 has not been saved. Save it before %2?")
                      .arg(doc.surfaceMatchesCloud() ? "surface" : "changed cloud", before),
                  QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, this);
  ask.setObjectName("unsavedWork");
  ask.setDefaultButton(QMessageBox::Save);
  switch (ask.exec()) {
    case QMessageBox::Save:
      // Saving has ended when this call returns, since runStep waits for its job, so unsaved()
      // already tells the result.
      on_actionSave_file_triggered();
      return !doc.unsaved();  // a save cancelled or failed keeps the work here
    case QMessageBox::Discard:
      return true;
    default:
      return false;
  }
}

// The status line wraps instead of cutting a long message off.
void PCLViewer::tellStatus(const QString& text) {
  statusText->setText(text);
}

void PCLViewer::warn(const QString& text) {
  QMessageBox::warning(this, "Warning", text, QMessageBox::Ok, QMessageBox::NoButton);
}

// The folder of the last file opened or saved with success, or the home folder until there is one.
QString PCLViewer::startFolder() const {
  return lastFolder.isEmpty() ? QDir::homePath() : lastFolder;
}

void PCLViewer::rememberFolder(const QString& file) {
  lastFolder = QFileInfo(file).absolutePath();
}

// Takes every figure from the document and keeps none of its own, so it has to be called after
// each change to the document and not before it.
void PCLViewer::showDocumentState() {
  const double spacing = doc.spacing().median;
  const bool surface = doc.showsSurface();
  ui->lineEditPoints_act->setText("Actual number of points: " +
                                  QString::number(doc.cloud()->points.size()));
  ui->lineEditPointsTri->setText("Number of triangles: " +
                                 QString::number(surface ? doc.surface().triangles() : 0));
  // A median of 0 leaves the line blank. Otherwise four significant digits are shown, so 0.0123456
  // reads 0.01235.
  ui->lineEditSpacing->setText(spacing > 0 ? "Point spacing: " + QString::number(spacing, 'g', 4)
                                           : QString());
  const core::PointAttributes& carried = doc.attributes();
  QString attributes;
  if (!doc.cloud()->points.empty())
    attributes = "Attributes: " + QString::fromStdString(core::pipeline::attributesText(carried));
  if (carried.hasShift())
    attributes += "; shifted by " + QString::fromStdString(core::pipeline::shiftText(carried));
  attributesText->setText(attributes);
  // What the last repair dropped and what it filled stays beside the report.
  ui->labelReport->setText(
      surface ? QString::fromStdString(doc.surface().reportText() + doc.surface().fillingText())
              : QString());
}

// ---- long steps ----

void PCLViewer::setControlsBusy(bool busy) {
  // Calls come in pairs, true and then false. A second true in a row would record the controls as
  // already disabled, and the closing false would then leave them so.
  if (busy) {
    enabledBeforeStep.clear();
    // The list mixes widgets and actions, which have no common base class with setEnabled. Both
    // have an "enabled" property, so they are switched through QObject.
    for (QObject* control : std::initializer_list<QObject*>{
             ui->pushButtonMLS, ui->pushButtonGreedy, ui->pushButtonPoisson,
             ui->pushButtonFillHoles, ui->pushButtonBack, ui->checkBox, ui->actionOpen_file,
             ui->actionSave_file, recentMenu}) {
      const bool enabled = control->property("enabled").toBool();
      enabledBeforeStep.emplace_back(control, enabled);
      control->setProperty("enabled", false);
    }
    return;
  }
  // Puts back the state each control had before, instead of enabling them all: on the first
  // opening the processing buttons were off and stay off if it fails.
  for (const auto& [control, enabled] : enabledBeforeStep) control->setProperty("enabled", enabled);
  enabledBeforeStep.clear();
}

// Runs work as a job and returns true only when it completed and its results may be used. Callers
// must leave the document alone on false. A reportFailure replaces the console line and the
// warning box, but not the status text set before it.
bool PCLViewer::runStep(const QString& title, const JobRunner::Work& work,
                        const std::function<void(const QString&)>& reportFailure) {
  setControlsBusy(true);
  // Returns only when the job is over, yet the window goes on handling events meanwhile, which is
  // how closeEvent can meet a running step. The controls are therefore switched off before it and
  // restored right after it.
  const JobRunner::Outcome outcome = runner->run(title, work);
  setControlsBusy(false);
  // Comes before the outcome is looked at: when the window is to close, even a completed step
  // returns false and its result is dropped. The close is queued so that this function and its
  // callers return first.
  if (closeWhenStepEnds) {
    QMetaObject::invokeMethod(this, "close", Qt::QueuedConnection);
    return false;
  }
  if (outcome == JobRunner::Outcome::Cancelled) tellStatus(title + " cancelled; nothing changed.");
  if (outcome == JobRunner::Outcome::Failed) {
    tellStatus(title + " failed: " + runner->failure());
    if (reportFailure) {
      reportFailure(runner->failure());
    } else {
      pcl::console::print_error("%s\n", runner->failure().toLocal8Bit().constData());
      warn(runner->failure());
    }
  }
  return outcome == JobRunner::Outcome::Done;
}

// ---- scene refresh and history ----

const SceneLayer& PCLViewer::currentCloudLayer() {
  // Clouds are matched by pointer, not by content. The reference returned points into cloudLayers
  // and lasts only until that list changes, so callers copy the layer.
  for (const auto& [cloud, layer] : cloudLayers)
    if (cloud == doc.cloud()) return layer;
  keepCloudLayer(doc.cloud(), cloudLayer(*doc.cloud(), &doc.attributes(), colouring));
  // keepCloudLayer appends at the end, so the last entry is the layer just built.
  return cloudLayers.back().second;
}

void PCLViewer::keepCloudLayer(const core::Cloud::ConstPtr& cloud, SceneLayer layer) {
  // Only the current and previous points can be drawn again.
  cloudLayers.erase(std::remove_if(cloudLayers.begin(), cloudLayers.end(),
                                   [&](const auto& kept) {
                                     // An older entry for the same cloud goes as well, so each
                                     // cloud has one layer at most. With C current and B previous,
                                     // adding C to the entries A and B drops A and leaves B and C.
                                     // The document must have moved on before the call, since both
                                     // of its pointers are read here.
                                     return kept.first == cloud || (kept.first != doc.cloud() &&
                                                                    kept.first != doc.previous());
                                   }),
                    cloudLayers.end());
  cloudLayers.emplace_back(cloud, std::move(layer));
}

void PCLViewer::redrawInColouring() {
  // The cached layers carry the colours of the former choice. currentCloudLayer builds them again
  // when they are next needed.
  cloudLayers.clear();
  if (doc.showsSurface())
    scene->showLeft(surfaceLayers(doc.surface(), colouring), ui->checkBoxBorders->isChecked());
  else if (!ui->checkBox->isChecked())
    drawCurrentCloud();
}

void PCLViewer::drawCurrentCloud() {
  SceneLayers layers;
  layers.main = currentCloudLayer();
  scene->showLeft(layers, false);
}

void PCLViewer::replaceCloud(core::Cloud::Ptr cloud, const core::geometry::PointSpacing& spacing,
                             SceneLayer layer, core::PointAttributes attributes) {
  // The document goes first, because keepCloudLayer files the layer under doc.cloud() and uses the
  // document to decide which older layers to drop. An empty layer is not cached, and
  // drawCurrentCloud then builds one.
  doc.replaceCloud(std::move(cloud), spacing, std::move(attributes));
  if (!layer.empty()) keepCloudLayer(doc.cloud(), std::move(layer));
  showDocumentState();
  drawCurrentCloud();
}

void PCLViewer::setSurface(core::pipeline::Surface surface, SceneLayers layers) {
  doc.setSurface(std::move(surface));
  // Read back from the document, since the argument has been moved from. When the caller prepared
  // no layers they are built here from this surface.
  const core::pipeline::Surface& shown = doc.surface();
  if (layers.main.empty()) layers = surfaceLayers(shown, colouring);
  showDocumentState();
  scene->showLeft(layers, ui->checkBoxBorders->isChecked());
}

void PCLViewer::on_checkBoxBorders_clicked() {
  scene->setBordersShown(ui->checkBoxBorders->isChecked());
  scene->render();
}

void PCLViewer::on_pushButtonBack_pressed() {
  // False means there are no earlier points to return to, and nothing has been changed yet.
  if (!doc.back()) {
    warn("Open new point cloud.");
    return;
  }
  // setChecked does not send clicked, so this clears the tick without running on_checkBox_clicked.
  ui->checkBox->setChecked(false);
  showDocumentState();
  drawCurrentCloud();
  tellStatus(QString("Back to the previous points: %1 points").arg(doc.cloud()->points.size()));
}

// ---- model files ----

void PCLViewer::on_actionOpen_file_triggered() {
  QString qfilename = QFileDialog::getOpenFileName(
      this, tr("Open file"), startFolder(), QString::fromStdString(core::io::openDialogFilter()));
  if (qfilename.isEmpty()) return;
  // Asked after the file is chosen, so that the question can name it and cancelling the file
  // dialog asks nothing.
  if (!maySetWorkAside("opening " + QFileInfo(qfilename).fileName())) return;
  openFile(qfilename);
}

// The common end of the open dialog, a drop and the recent list; returns true when the file has
// replaced the document. It does not ask about unsaved work, so callers must call maySetWorkAside
// first.
bool PCLViewer::openFile(const QString& qfilename) {
  core::pipeline::OpenedCloud opened;
  std::optional<core::pipeline::Surface> surface;
  SceneLayers left;
  SceneLayer model;
  const std::string path = localPath(qfilename);
  // Replaces the report of runStep, which knows only the reason, with one that also names the
  // file.
  auto failed = [&](const QString& reason) {
    pcl::console::print_error("Error reading point cloud %s\n", qfilename.toStdString().c_str());
    pcl::console::print_error("%s\n", reason.toLocal8Bit().constData());
    warn("Error reading point cloud " + qfilename + "\n" + reason);
    tellStatus("Could not open " + qfilename + ": " + reason);
  };
  if (!runStep(
          "Opening",
          [&](const core::Progress& progress) {
            opened = core::pipeline::openCloud(path, progress.part(0, 0.7));
            // A mesh file is a surface over its points, drawn on both sides.
            surface = core::pipeline::fileSurface(opened, progress.part(0.7, 0.85));
            progress.part(0.85, 1).report(0, "Preparing the view");
            if (surface) {
              // The model view gets the same meshes as the left view, but lit. For a file of
              // points only, model stays empty and is handed to showModel that way.
              left = surfaceLayers(*surface, colouring);
              model.full = left.main.full;
              model.reduced = left.main.reduced;
              model.lit = true;
            } else {
              left.main = cloudLayer(*opened.file.cloud, &opened.file.attributes, colouring);
            }
          },
          failed))
    return false;
  // Reached only after a successful read, so a file that could not be opened enters neither the
  // folder memory nor the recent files.
  rememberFolder(qfilename);
  recent->remember(qfilename);

  const core::io::OpenedFile& read = opened.file;
  if (read.droppedPoints > 0)
    std::cout << "Point cloud contains NaN values. They cannot be loaded." << std::endl;
  // A surface belongs to the points it was made from: a new file has none
  // but its own.
  cloudLayers.clear();
  // Hands the surface over, so from here on it is asked for through doc and no longer through the
  // local variable.
  doc.open(read.cloud, opened.spacing, read.attributes, std::move(surface));
  // Layers of a surface are not the layer of its points, so they are not cached under the cloud;
  // currentCloudLayer makes that one if it is ever drawn. The layer is copied, because left is
  // still shown below.
  if (!doc.showsSurface()) keepCloudLayer(doc.cloud(), left.main);
  ui->checkBox->setChecked(false);

  showPath(ui->lineEditName, "File path: ", qfilename, ui->panel->maximumWidth());
  ui->lineEditPoints->setText("Original number of points: " +
                              QString::number(read.cloud->points.size()));

  // Has to follow runStep, which restores the states from before the step: on the first opening
  // those were all off for these controls.
  ui->pushButtonGreedy->setEnabled(true);
  ui->pushButtonPoisson->setEnabled(true);
  ui->pushButtonFillHoles->setEnabled(true);
  ui->pushButtonMLS->setEnabled(true);
  ui->pushButtonBack->setEnabled(true);
  ui->checkBox->setEnabled(true);
  ui->actionSave_file->setEnabled(true);

  if (!read.hasModel) std::cout << "There is no model to be visualized." << std::endl;
  scene->showModel(model);

  showDocumentState();
  scene->showLeft(left, ui->checkBoxBorders->isChecked());
  QString said = QString("Opened %1: %2 points (%3 dropped as NaN or infinite)")
                     .arg(qfilename)
                     .arg(read.cloud->points.size())
                     .arg(read.droppedPoints);
  if (doc.showsSurface()) said += QString(", %1 triangles").arg(doc.surface().triangles());
  if (read.mergedPoints > 0) said += QString(", %1 repeated corners merged").arg(read.mergedPoints);
  if (read.trailingData) said += ", data after the declared records left unread";
  tellStatus(said);
  return true;
}

// ---- open from anywhere ----

void PCLViewer::dragEnterEvent(QDragEnterEvent* event) {
  // Refuses drops during a step, since setControlsBusy covers only buttons and menu entries.
  // hasUrls is tested before first(), which must not be called on an empty list. Only the first of
  // several files counts.
  if (!runner->running() && event->mimeData()->hasUrls() &&
      event->mimeData()->urls().first().isLocalFile())
    event->acceptProposedAction();
}

void PCLViewer::dropEvent(QDropEvent* event) {
  const QList<QUrl> urls = event->mimeData()->urls();
  if (urls.isEmpty() || !urls.first().isLocalFile()) return;
  event->acceptProposedAction();
  const QString file = urls.first().toLocalFile();
  // Open once the drop has finished, not inside the drag's own event.
  QTimer::singleShot(0, this, [this, file] {
    if (maySetWorkAside("opening " + QFileInfo(file).fileName())) openFile(file);
  });
}

void PCLViewer::openRecent(const QString& file) {
  // Tested before the unsaved work is asked about, so nobody saves or discards work for a file
  // that is gone.
  if (!QFileInfo::exists(file)) {
    recent->forget(file);
    tellStatus("Could not open " + file + ": it no longer exists");
    warn("The file " + file + " no longer exists. It was removed from the recent files.");
    return;
  }
  if (!maySetWorkAside("opening " + QFileInfo(file).fileName())) return;
  openFile(file);
}

// Saves what the view shows: the surface while one is shown, else the
// points; the dialog offers only the formats that can hold it.
void PCLViewer::on_actionSave_file_triggered() {
  const bool surfaceShown = doc.showsSurface();
  QStringList filters;
  // A shown surface needs a format that keeps it, while points rule out only the formats that
  // cannot do without a surface.
  for (const core::io::SaveFormatInfo& info : core::io::saveFormats())
    if (surfaceShown ? info.keepsSurface : !info.needsSurface) filters << info.filter;
  QString chosenFilter;
  QString qfilename = QFileDialog::getSaveFileName(this, tr("Save as..."), startFolder(),
                                                   filters.join(";;"), &chosenFilter);
  pcl::console::print_info("File chosen: %s\n", qfilename.toLocal8Bit().constData());
  if (qfilename.isEmpty()) return;
  // The name's extension decides, else the chosen filter, whose extension is
  // added; two formats that share an extension are told apart by the filter.
  core::io::SaveFormat format = core::io::saveFormatForFilter(chosenFilter.toStdString())
                                    .value_or(core::io::SaveFormat::AsciiPly);
  const std::optional<core::io::SaveFormat> byName =
      core::io::saveFormatForPath(localPath(qfilename));
  // With a PLY filter chosen, "part" gets the extension of that filter, "part.ply" keeps the exact
  // format of the filter because the extensions agree, and "part.obj" switches to OBJ. A name with
  // an unknown extension counts as having none and gets one appended.
  if (!byName)
    qfilename.append(core::io::saveFormatInfo(format).extension);
  else if (std::string(core::io::saveFormatInfo(*byName).extension) !=
           core::io::saveFormatInfo(format).extension)
    format = *byName;

  const core::io::SaveFormatInfo& chosen = core::io::saveFormatInfo(format);
  // A name typed with another extension can still ask for a format that
  // cannot hold what is shown.
  if (surfaceShown && !chosen.keepsSurface) {
    const QString reason = QString(
                               "A %1 file holds points only; the surface on display would "
                               "be lost. Choose PLY, OBJ or STL to save the surface.")
                               .arg(chosen.name);
    tellStatus("Not saved: " + reason);
    warn(reason);
    return;
  }
  if (!surfaceShown && chosen.needsSurface) {
    const QString reason =
        QString(
            "A %1 file holds a surface, and the view shows points. Reconstruct a surface "
            "first, or choose PLY, PCD or XYZ to save the points.")
            .arg(chosen.name);
    tellStatus("Not saved: " + reason);
    warn(reason);
    return;
  }
  // Taken only now, because an extension may have been appended to the name above.
  const std::string path = localPath(qfilename);
  // Null tells save to write the points alone. The pointer and the attributes refer into the
  // document, so the document must not change until the step has ended.
  const core::pipeline::Surface* surface = surfaceShown ? &doc.surface() : nullptr;
  const core::Cloud::ConstPtr points = doc.cloud();
  const core::PointAttributes& attributes = doc.attributes();
  if (runStep("Saving", [&](const core::Progress& progress) {
        core::pipeline::save(path, format, *points, attributes, surface, progress);
      })) {
    rememberFolder(qfilename);
    tellStatus(QString("Saved %1 (%2)")
                   .arg(qfilename, surfaceShown ? QString("%1 triangles").arg(surface->triangles())
                                                : QString("%1 points").arg(points->size())));
    // Only a completed save clears the unsaved state, which maySetWorkAside checks after calling
    // this slot.
    doc.markSaved();
  }
}

// ---- surface processing ----

void PCLViewer::on_pushButtonMLS_pressed() {
  if (doc.cloud()->points.empty()) {
    warn(kNoPoints);
    return;
  }
  MLS mlswindow;
  mlswindow.setModal(true);
  mlswindow.setParameters(doc.parameters().smoothing);
  mlswindow.setSpacing(doc.spacing());
  // The forecast holds its own shared pointer, so it keeps reading the points the dialog was
  // opened for.
  const core::Cloud::ConstPtr shown = doc.cloud();
  mlswindow.setForecaster([shown](const core::SmoothingParams& p) {
    return core::pipeline::forecastSmoothing(*shown, p);
  });
  mlswindow.exec();
  // Closing the dialog in any way but "Finish" leaves the stored parameters as they were.
  if (!mlswindow.finished()) return;
  // Stored before the step runs, so the dialog offers these values again even when the step is
  // cancelled or fails.
  doc.parameters().smoothing = mlswindow.parameters();

  // Shares ownership of the points for the length of the step, and spacing and parameters are
  // copied. The attributes are only referred to and stay in the document until replaceCloud below.
  const core::Cloud::ConstPtr input = doc.cloud();
  const core::PointAttributes& attributes = doc.attributes();
  const core::geometry::PointSpacing spacing = doc.spacing();
  const core::SmoothingParams params = doc.parameters().smoothing;
  core::pipeline::CloudStep smoothed;
  SceneLayer layer;
  if (!runStep("Smoothing", [&](const core::Progress& progress) {
        smoothed =
            core::pipeline::smooth(*input, attributes, spacing, params, progress.part(0, 0.95));
        progress.part(0.95, 1).report(0, "Preparing the view");
        layer = cloudLayer(*smoothed.cloud, &smoothed.attributes, colouring);
      }))
    return;
  replaceCloud(smoothed.cloud, smoothed.spacing, std::move(layer), std::move(smoothed.attributes));
  tellStatus(QString("Smoothed: %1 points").arg(doc.cloud()->points.size()));
}

// Shared by the steps that end in a surface. The layers are built inside the job too, so the
// costly part of drawing is also covered by progress and cancelling. Only a completed result goes
// to setSurface; on false the former surface is still in place.
bool PCLViewer::runSurfaceStep(
    const QString& title,
    const std::function<core::pipeline::Surface(const core::Progress&)>& make) {
  core::pipeline::Surface result;
  SceneLayers layers;
  if (!runStep(title, [&](const core::Progress& progress) {
        result = make(progress.part(0, 0.9));
        progress.part(0.9, 1).report(0, "Preparing the view");
        layers = surfaceLayers(result, colouring);
      }))
    return false;
  setSurface(std::move(result), std::move(layers));
  return true;
}

void PCLViewer::on_pushButtonGreedy_pressed() {
  if (doc.cloud()->points.empty()) {
    warn(kNoPoints);
    return;
  }
  GF3 gf3window;
  gf3window.setModal(true);
  gf3window.setParameters(doc.parameters().triangulation);
  gf3window.setSpacing(doc.spacing());
  const core::Cloud::ConstPtr shown = doc.cloud();
  // The forecast gets the median as a copy, next to its shared pointer to the points, and so reads
  // nothing from the document while the values change.
  const double shownSpacing = doc.spacing().median;
  gf3window.setForecaster([shown, shownSpacing](const core::TriangulationParams& p) {
    return core::pipeline::forecastTriangulation(*shown, p, shownSpacing);
  });
  gf3window.exec();
  if (!gf3window.finished()) return;
  doc.parameters().triangulation = gf3window.parameters();

  const core::Cloud::ConstPtr input = doc.cloud();
  const core::PointAttributes& attributes = doc.attributes();
  const core::geometry::PointSpacing spacing = doc.spacing();
  // The method stays at the plan's default here; the closed surface below uses the same
  // makeSurface and has to set its method itself.
  core::pipeline::SurfacePlan plan;
  plan.triangulation = doc.parameters().triangulation;
  if (!runSurfaceStep("Reconstructing", [&](const core::Progress& progress) {
        return core::pipeline::makeSurface(*input, attributes, spacing, plan, progress);
      }))
    return;
  tellStatus(QString("Reconstructed: %1 triangles").arg(doc.surface().triangles()));
}

void PCLViewer::on_pushButtonPoisson_pressed() {
  if (doc.cloud()->points.empty()) {
    warn(kNoPoints);
    return;
  }
  ClosedSurface dialog;
  dialog.setModal(true);
  dialog.setParameters(doc.parameters().poisson);
  dialog.exec();
  if (!dialog.finished()) return;
  doc.parameters().poisson = dialog.parameters();

  const core::Cloud::ConstPtr input = doc.cloud();
  const core::PointAttributes& attributes = doc.attributes();
  const core::geometry::PointSpacing spacing = doc.spacing();
  core::pipeline::SurfacePlan plan;
  plan.method = core::pipeline::SurfacePlan::Method::Poisson;
  plan.poisson = doc.parameters().poisson;
  if (!runSurfaceStep("Reconstructing a closed surface", [&](const core::Progress& progress) {
        return core::pipeline::makeSurface(*input, attributes, spacing, plan, progress);
      }))
    return;
  // runSurfaceStep has moved the result into the document, so its figures are read from there.
  const core::pipeline::Surface& made = doc.surface();
  QString status = QString("Closed surface: %1 triangles").arg(made.triangles());
  if (made.closing.bordersClosed > 0)
    status += QString("; %1 openings closed afterwards").arg(made.closing.bordersClosed);
  tellStatus(status);
}

void PCLViewer::on_pushButtonFillHoles_pressed() {
  if (!doc.hasSurface()) {
    warn(kNoSurface);
    return;
  }
  // The filled surface belongs to the points the surface was made from.
  if (!doc.surfaceMatchesCloud()) {
    warn(kSurfaceMismatchForFilling);
    return;
  }
  FillHoles dialog;
  dialog.setModal(true);
  dialog.setParameters(doc.parameters().holeFilling);
  dialog.exec();
  if (!dialog.finished()) return;
  doc.parameters().holeFilling = dialog.parameters();

  // Refers to the surface in the document while a new one is made from it. That holds because
  // runSurfaceStep replaces the document's surface only after the job has returned its result.
  const core::pipeline::Surface& surface = doc.surface();
  const core::HoleFillingParams params = doc.parameters().holeFilling;
  if (!runSurfaceStep("Filling holes", [&](const core::Progress& progress) {
        return core::pipeline::fillSurfaceHoles(surface, params, progress);
      }))
    return;
  // The text is laid out in lines for the report label. Trimming takes the outer breaks and the
  // replacement the inner ones, so "\nA\nB\n" becomes "A B".
  tellStatus(QString::fromStdString(doc.surface().fillingText()).trimmed().replace('\n', ' '));
}

// Showing or hiding the normals is a view change: the history stays.
void PCLViewer::on_checkBox_clicked() {
  // The tick has already changed when clicked arrives, so each way out that shows no normals has
  // to take it back.
  if (doc.cloud()->points.empty()) {
    warn(kNoPoints);
    ui->checkBox->setChecked(false);
    return;
  }
  if (!ui->checkBox->isChecked()) {
    drawCurrentCloud();
    return;
  }
  const core::Cloud::ConstPtr input = doc.cloud();
  const double length = normalLength();
  core::NormalCloud::Ptr estimated;
  SceneLayer normals;
  if (!runStep("Estimating normals", [&](const core::Progress& progress) {
        estimated = core::geometry::estimateNormals(*input, core::NormalParams{3, 0},
                                                    progress.part(0, 0.95));
        progress.part(0.95, 1).report(0, "Preparing the view");
        normals = normalsLayer(*input, *estimated, length);
      })) {
    ui->checkBox->setChecked(false);
    return;
  }
  doc.setNormals(estimated);
  SceneLayers layers;
  // A copy of the cached layer, so adding the normals leaves the cache with the points alone.
  layers.main = currentCloudLayer();
  layers.normals = std::move(normals);
  showDocumentState();
  scene->showLeft(layers, false);
}

double PCLViewer::normalLength() const {
  // A few point spacings: long enough to see, short enough not to cross.
  if (doc.spacing().median > 0) return 4 * doc.spacing().median;
  const core::Cloud& cloud = *doc.cloud();
  // An empty cloud has no extent to measure, so it gets the fixed length before the corners are
  // computed.
  if (cloud.points.empty()) return 0.05;
  pcl::PointXYZ low, high;
  pcl::getMinMax3D(cloud, low, high);
  const double diagonal = (high.getVector3fMap() - low.getVector3fMap()).norm();
  // Without a spacing the size of the cloud decides: a flat box of 3 by 4 has a diagonal of 5 and
  // gives 0.1. A single point has a diagonal of 0 and falls back to 0.05, so the length is never
  // 0.
  return diagonal > 0 ? diagonal / 50 : 0.05;
}
