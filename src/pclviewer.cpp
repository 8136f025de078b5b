#include "pclviewer.h"

#include <pcl/common/common.h>
#include <pcl/common/io.h>
#include <pcl/console/print.h>
#include <vtkCellArray.h>
#include <vtkCellArrayIterator.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkLODActor.h>
#include <vtkPLYReader.h>
#include <vtkPoints.h>
#include <vtkPolyData.h>
#include <vtkPolyDataMapper.h>
#include <vtkPolyDataNormals.h>
#include <vtkProperty.h>
#include <vtkRenderer.h>

#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeySequence>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QSettings>
#include <QShortcut>
#include <QStatusBar>
#include <QTimer>
#include <QUrl>
#include <iostream>

#include "closed_surface.h"
#include "core/error.h"
#include "core/geometry/normals.h"
#include "core/geometry/point_spacing.h"
#include "core/geometry/smoothing.h"
#include "core/io/file_formats.h"
#include "core/io/ply_reader.h"
#include "core/io/ply_writer.h"
#include "core/pipeline/parameter_suggestion.h"
#include "core/pipeline/run_forecast.h"
#include "core/surface/hole_filling.h"
#include "core/surface/mesh_borders.h"
#include "core/surface/mesh_report.h"
#include "core/surface/mesh_report_text.h"
#include "core/surface/poisson_surface.h"
#include "core/surface/triangulation.h"
#include "fill_holes.h"
#include "gf3.h"
#include "mls.h"
#include "ui_pclviewer.h"

namespace {
constexpr int kMostRecent = 8;
constexpr int kPointsWhileTurning = 40000;
const char* const kNoPoints = "There are no points in your cloud.";
const char* const kNoSurface = "There is no surface yet. Reconstruct one first.";
const char* const kSurfaceMismatchForFilling =
    "The reconstructed surface no longer matches the current points. Reconstruct the surface "
    "again before filling its holes.";
const char* const kSurfaceMismatch =
    "The reconstructed surface no longer matches the current points. Reconstruct the surface "
    "again before saving.";

std::string localPath(const QString& name) {
  return QFile::encodeName(name).toStdString();
}

// The surface of a PLY file, read in full, or nothing when its faces refer
// to vertices the file does not have (drawing those would read out of
// bounds). The visualizer's own PLY model loader hands its reader's output
// to the mapper without running the reader, and so draws nothing here.
vtkSmartPointer<vtkPolyData> readPlyModel(const std::string& path) {
  auto reader = vtkSmartPointer<vtkPLYReader>::New();
  reader->SetFileName(path.c_str());
  reader->Update();
  vtkSmartPointer<vtkPolyData> model = reader->GetOutput();
  const vtkIdType points = model->GetNumberOfPoints();
  vtkCellArray* cells[] = {model->GetPolys(), model->GetStrips(), model->GetLines(),
                           model->GetVerts()};
  for (vtkCellArray* array : cells) {
    if (!array) continue;
    auto ids = vtk::TakeSmartPointer(array->NewIterator());
    for (ids->GoToFirstCell(); !ids->IsDoneWithTraversal(); ids->GoToNextCell()) {
      vtkIdType size;
      const vtkIdType* cell;
      ids->GetCurrentCell(size, cell);
      for (vtkIdType i = 0; i < size; ++i)
        if (cell[i] < 0 || cell[i] >= points) return nullptr;
    }
  }
  return model;
}
}  // namespace

PCLViewer::PCLViewer(QWidget* parent)
    : QMainWindow(parent), ui(new Ui::PCLViewer), runner(new JobRunner(this)) {
  ui->setupUi(this);
  setWindowTitle("3D surface reconstruction");

  ui->pushButtonMLS->setDisabled(true);
  ui->pushButtonGreedy->setDisabled(true);
  ui->pushButtonPoisson->setDisabled(true);
  ui->pushButtonFillHoles->setDisabled(true);
  ui->pushButtonBack->setDisabled(true);
  ui->checkBox->setDisabled(true);
  ui->actionSave_file->setDisabled(true);

  cloud.reset(new core::Cloud);
  cloud_prev = cloud;
  normals.reset(new core::NormalCloud);

  auto renderer = vtkSmartPointer<vtkRenderer>::New();
  auto window = vtkSmartPointer<vtkGenericOpenGLRenderWindow>::New();
  window->AddRenderer(renderer);
  viewer.reset(new pcl::visualization::PCLVisualizer(renderer, window, "viewer", false));
  ui->qvtkWidget->setRenderWindow(viewer->getRenderWindow());
  viewer->setupInteractor(ui->qvtkWidget->interactor(), ui->qvtkWidget->renderWindow());

  v1 = 0;
  viewer->createViewPort(0.0, 0.0, 0.5, 1.0, v1);
  viewer->setBackgroundColor(0.0, 0.0, 0.0, v1);
  viewer->addText("Point Cloud Model", 10, 10, "v1 text", v1);
  v2 = 0;
  viewer->createViewPort(0.5, 0.0, 1.0, 1.0, v2);
  viewer->setBackgroundColor(0.1, 0.1, 0.1, v2);
  viewer->addText("3D Model", 10, 10, "v2 text", v2);
  ui->qvtkWidget->update();

  // Back and quit from the keyboard; open and save have theirs in the form.
  auto* back = new QShortcut(QKeySequence::Undo, this);
  connect(back, &QShortcut::activated, this, [this] {
    if (ui->pushButtonBack->isEnabled()) on_pushButtonBack_pressed();
  });
  auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
  connect(quit, &QShortcut::activated, this, &QWidget::close);

  // "Open recent" stands right after "Open file"; the menu's own entries
  // keep their order.
  recentMenu = new QMenu("Open recent", this);
  recentMenu->setObjectName("menuOpen_recent");
  ui->menuFile->insertMenu(ui->actionSave_file, recentMenu);
  fillRecentMenu();
  setAcceptDrops(true);

  const QByteArray geometry = QSettings().value("window/geometry").toByteArray();
  if (!geometry.isEmpty()) restoreGeometry(geometry);
}

PCLViewer::~PCLViewer() {
  runner->cancelAndWait();
  delete ui;
}

// Closing during a step cancels it; the window closes once the step has
// let go of the state.
void PCLViewer::closeEvent(QCloseEvent* event) {
  if (runner->running()) {
    if (!closeWhenStepEnds) {
      QMessageBox ask(QMessageBox::Question, "Step running",
                      "A step is still running. Cancel it and close the window?",
                      QMessageBox::Yes | QMessageBox::No, this);
      ask.setObjectName("stepRunning");
      ask.setDefaultButton(QMessageBox::No);
      if (ask.exec() != QMessageBox::Yes || !runner->running()) {
        event->ignore();
        if (ask.result() == QMessageBox::Yes) QMetaObject::invokeMethod(this, "close", Qt::QueuedConnection);
        return;
      }
    }
    closeWhenStepEnds = true;
    runner->cancel();
    event->ignore();
    return;
  }
  closeWhenStepEnds = false;
  if (!maySetWorkAside("closing the window")) {
    event->ignore();
    return;
  }
  QSettings().setValue("window/geometry", saveGeometry());
  QMainWindow::closeEvent(event);
}

bool PCLViewer::maySetWorkAside(const QString& before) {
  if (!unsavedWork) return true;
  const bool surface = !mesh.polygons.empty() && meshSource == cloud;
  QMessageBox ask(QMessageBox::Question, "Unsaved work",
                  QString("The %1 has not been saved. Save it before %2?")
                      .arg(surface ? "surface" : "changed cloud", before),
                  QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, this);
  ask.setObjectName("unsavedWork");
  ask.setDefaultButton(QMessageBox::Save);
  switch (ask.exec()) {
    case QMessageBox::Save:
      on_actionSave_file_triggered();
      return !unsavedWork;  // a save cancelled or failed keeps the work here
    case QMessageBox::Discard:
      return true;
    default:
      return false;
  }
}

void PCLViewer::tellStatus(const QString& text) {
  ui->statusBar->showMessage(text);
}

void PCLViewer::warn(const QString& text) {
  QMessageBox::warning(this, "Warning", text, QMessageBox::Ok, QMessageBox::NoButton);
}

QString PCLViewer::startFolder() const {
  return lastFolder.isEmpty() ? QDir::homePath() : lastFolder;
}

void PCLViewer::rememberFolder(const QString& file) {
  lastFolder = QFileInfo(file).absolutePath();
}

// The widget only shows what the render window last drew: render the changed
// scene, then let the widget repaint.
void PCLViewer::repaintScene() {
  ui->qvtkWidget->renderWindow()->Render();
  ui->qvtkWidget->update();
}

void PCLViewer::setCountFields() {
  QString qcloudpoints = QString::number(cloud->points.size());
  QString qtriangles = QString::number(mesh.polygons.size());
  ui->lineEditPoints_act->setText("Actual number of points: " + qcloudpoints);
  ui->lineEditPointsTri->setText("Number of triangles: " + qtriangles);
  ui->lineEditSpacing->setText(
      spacing.median > 0 ? "Point spacing: " + QString::number(spacing.median, 'g', 4) : QString());
}

void PCLViewer::clearLeftViewport() {
  viewer->removePointCloud("cloud", v1);
  viewer->removePolygonMesh("cloud", v1);
  viewer->removePointCloud("normals", v1);
  viewer->removeShape("borders", v1);
}

// ---- long steps ----

void PCLViewer::setControlsBusy(bool busy) {
  if (busy) {
    enabledBeforeStep.clear();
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
  for (const auto& [control, enabled] : enabledBeforeStep) control->setProperty("enabled", enabled);
  enabledBeforeStep.clear();
}

bool PCLViewer::runStep(const QString& title, const JobRunner::Work& work,
                        const std::function<void(const QString&)>& reportFailure) {
  setControlsBusy(true);
  const JobRunner::Outcome outcome = runner->run(title, work);
  setControlsBusy(false);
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

void PCLViewer::drawCurrentCloud() {
  clearLeftViewport();
  addShadedCloud();
  viewer->resetCamera();
  repaintScene();
}

void PCLViewer::updateCloudView(core::Cloud::Ptr newCloud) {
  const core::geometry::PointSpacing measured =
      newCloud == cloud        ? spacing
      : newCloud == cloud_prev ? spacingPrev
                               : core::geometry::measurePointSpacing(*newCloud);
  updateCloudView(std::move(newCloud), measured);
}

void PCLViewer::updateCloudView(core::Cloud::Ptr newCloud,
                                const core::geometry::PointSpacing& measured) {
  spacingPrev = spacing;
  cloud_prev = cloud;
  cloud = std::move(newCloud);
  spacing = measured;
  setCountFields();
  drawCurrentCloud();
}

void PCLViewer::updateMeshView(pcl::PolygonMesh newMesh) {
  updateMeshView(std::move(newMesh), core::surface::borderEdges(newMesh.polygons), QString());
}

void PCLViewer::updateMeshView(pcl::PolygonMesh newMesh, std::vector<core::surface::Edge> borders,
                               const QString& report) {
  mesh = std::move(newMesh);
  meshSource = cloud;
  meshBorders = std::move(borders);
  ui->labelReport->setText(report);
  setCountFields();
  clearLeftViewport();
  viewer->addPolygonMesh(mesh, "cloud", v1);
  lightWithNormals("cloud");
  drawBorders();
  viewer->resetCamera();
  repaintScene();
}

// Smooth shading from vertex normals, so that the form of a surface shows;
// the visualizer draws its faces flat.
void PCLViewer::lightWithNormals(const std::string& id) {
  auto actors = viewer->getCloudActorMap();
  const auto found = actors->find(id);
  if (found == actors->end()) return;
  vtkActor* actor = found->second.actor;
  auto* mapper = vtkPolyDataMapper::SafeDownCast(actor->GetMapper());
  vtkPolyData* surface = mapper ? vtkPolyData::SafeDownCast(mapper->GetInput()) : nullptr;
  if (!surface || surface->GetNumberOfPolys() == 0) return;
  auto normals = vtkSmartPointer<vtkPolyDataNormals>::New();
  normals->SetInputData(surface);
  normals->SplittingOff();
  normals->ConsistencyOn();
  normals->Update();
  mapper->SetInputData(normals->GetOutput());
  actor->GetProperty()->SetInterpolationToGouraud();
}

// The border edges as lines over the surface, in a colour that stands out.
void PCLViewer::drawBorders() {
  viewer->removeShape("borders", v1);
  if (!ui->checkBoxBorders->isChecked() || meshBorders.empty() || mesh.polygons.empty()) return;
  pcl::PointCloud<pcl::PointXYZ> vertices;
  pcl::fromPCLPointCloud2(mesh.cloud, vertices);
  auto points = vtkSmartPointer<vtkPoints>::New();
  points->SetNumberOfPoints(static_cast<vtkIdType>(vertices.size()));
  for (std::size_t i = 0; i < vertices.size(); ++i)
    points->SetPoint(static_cast<vtkIdType>(i), vertices[i].x, vertices[i].y, vertices[i].z);
  auto lines = vtkSmartPointer<vtkCellArray>::New();
  for (const core::surface::Edge& edge : meshBorders) {
    if (edge[1] >= vertices.size()) continue;
    const vtkIdType ends[2] = {edge[0], edge[1]};
    lines->InsertNextCell(2, ends);
  }
  auto data = vtkSmartPointer<vtkPolyData>::New();
  data->SetPoints(points);
  data->SetLines(lines);
  viewer->addModelFromPolyData(data, "borders", v1);
  viewer->setShapeRenderingProperties(pcl::visualization::PCL_VISUALIZER_COLOR, 1.0, 0.1, 0.6,
                                      "borders", v1);
  viewer->setShapeRenderingProperties(pcl::visualization::PCL_VISUALIZER_LINE_WIDTH, 3.0, "borders",
                                      v1);
}

void PCLViewer::on_checkBoxBorders_clicked() {
  drawBorders();
  repaintScene();
}

void PCLViewer::on_pushButtonBack_pressed() {
  if (cloud->points.empty() && cloud_prev->points.empty()) {
    warn("Open new point cloud.");
    return;
  }
  // The previous cloud becomes both current and previous, with its spacing.
  cloud = cloud_prev;
  spacing = spacingPrev;
  updateCloudView(cloud_prev, spacingPrev);
}

// ---- model files ----

void PCLViewer::on_actionOpen_file_triggered() {
  QString qfilename = QFileDialog::getOpenFileName(
      this, tr("Open file"), startFolder(), QString::fromStdString(core::io::openDialogFilter()));
  if (qfilename.isEmpty()) return;
  if (!maySetWorkAside("opening " + QFileInfo(qfilename).fileName())) return;
  openFile(qfilename);
}

bool PCLViewer::openFile(const QString& qfilename) {
  core::io::OpenedFile read;
  vtkSmartPointer<vtkPolyData> model;
  core::geometry::PointSpacing measured;
  const std::string path = localPath(qfilename);
  auto failed = [&](const QString& reason) {
    pcl::console::print_error("Error reading point cloud %s\n", qfilename.toStdString().c_str());
    pcl::console::print_error("%s\n", reason.toLocal8Bit().constData());
    warn("Error reading point cloud " + qfilename + "\n" + reason);
    tellStatus("Could not open " + qfilename + ": " + reason);
  };
  const bool ply = core::io::openKindForPath(path) == core::io::OpenKind::Ply;
  if (!runStep(
          "Opening",
          [&](const core::Progress& progress) {
            read = core::io::readCloudFile(path, progress.part(0, 0.9));
            if (read.hasModel && ply) model = readPlyModel(path);
            measured = core::geometry::measurePointSpacing(*read.cloud, progress);
          },
          failed))
    return false;
  rememberFolder(qfilename);
  rememberRecent(qfilename);

  if (read.droppedPoints > 0)
    std::cout << "Point cloud contains NaN values. They cannot be loaded." << std::endl;
  core::Cloud::Ptr opened = read.cloud;
  opened->width = static_cast<std::uint32_t>(opened->points.size());
  opened->height = 1;
  opened->is_dense = true;
  // A surface belongs to the points it was made from: a new file has none.
  mesh = pcl::PolygonMesh();
  meshSource.reset();
  meshBorders.clear();
  ui->labelReport->clear();

  QString qcloudpoints = QString::number(opened->points.size());
  ui->lineEditName->setText("File path: " + qfilename);
  ui->lineEditPoints->setText("Original number of points: " + qcloudpoints);

  ui->pushButtonGreedy->setEnabled(true);
  ui->pushButtonPoisson->setEnabled(true);
  ui->pushButtonFillHoles->setEnabled(true);
  ui->pushButtonMLS->setEnabled(true);
  ui->pushButtonBack->setEnabled(true);
  ui->checkBox->setEnabled(true);
  ui->actionSave_file->setEnabled(true);

  viewer->removeShape("model", v2);
  viewer->removePolygonMesh("model", v2);
  if (read.hasModel && !ply) {
    pcl::PolygonMesh fileModel;
    pcl::toPCLPointCloud2(*read.modelVertices, fileModel.cloud);
    fileModel.polygons = read.modelFaces;
    viewer->addPolygonMesh(fileModel, "model", v2);
  } else if (read.hasModel) {
    if (model)
      viewer->addModelFromPolyData(model, "model", v2);
    else
      pcl::console::print_error("The faces of %s refer to vertices the file does not have.\n",
                                qfilename.toStdString().c_str());
  } else {
    std::cout << "There is no model to be visualized." << std::endl;
  }

  cloud = opened;
  spacing = measured;
  updateCloudView(opened, measured);
  unsavedWork = false;
  QString said = QString("Opened %1: %2 points (%3 dropped as NaN or infinite)")
                     .arg(qfilename)
                     .arg(opened->points.size())
                     .arg(read.droppedPoints);
  if (read.mergedPoints > 0) said += QString(", %1 repeated corners merged").arg(read.mergedPoints);
  if (read.trailingData) said += ", data after the declared records left unread";
  tellStatus(said);
  return true;
}

// ---- open from anywhere ----

void PCLViewer::dragEnterEvent(QDragEnterEvent* event) {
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

QStringList PCLViewer::recentFiles() const {
  return QSettings().value("recentFiles").toStringList();
}

void PCLViewer::rememberRecent(const QString& file) {
  QStringList recent = recentFiles();
  const QString absolute = QFileInfo(file).absoluteFilePath();
  recent.removeAll(absolute);
  recent.prepend(absolute);
  while (recent.size() > kMostRecent) recent.removeLast();
  QSettings().setValue("recentFiles", recent);
  fillRecentMenu();
}

void PCLViewer::fillRecentMenu() {
  // An entry may be the one being triggered right now: let it go later.
  for (QAction* old : recentMenu->actions()) {
    recentMenu->removeAction(old);
    old->deleteLater();
  }
  const QStringList recent = recentFiles();
  for (const QString& file : recent) {
    QAction* entry = recentMenu->addAction(QFileInfo(file).fileName());
    entry->setToolTip(file);
    entry->setData(file);
    connect(entry, &QAction::triggered, this, [this, file] { openRecent(file); });
  }
  recentMenu->setEnabled(!recent.isEmpty());
}

void PCLViewer::openRecent(const QString& file) {
  if (!QFileInfo::exists(file)) {
    QStringList recent = recentFiles();
    recent.removeAll(file);
    QSettings().setValue("recentFiles", recent);
    fillRecentMenu();
    tellStatus("Could not open " + file + ": it no longer exists");
    warn("The file " + file + " no longer exists. It was removed from the recent files.");
    return;
  }
  if (!maySetWorkAside("opening " + QFileInfo(file).fileName())) return;
  openFile(file);
}

void PCLViewer::on_actionSave_file_triggered() {
  QString chosenFilter;
  QString qfilename = QFileDialog::getSaveFileName(
      this, tr("Save as..."), startFolder(), QString::fromStdString(core::io::saveDialogFilter()),
      &chosenFilter);
  pcl::console::print_info("File chosen: %s\n", qfilename.toLocal8Bit().constData());
  if (qfilename.isEmpty()) return;
  // The name's extension decides, else the chosen filter, whose extension is
  // added; two formats that share an extension are told apart by the filter.
  core::io::SaveFormat format = core::io::saveFormatForFilter(chosenFilter.toStdString())
                                    .value_or(core::io::SaveFormat::AsciiPly);
  const std::optional<core::io::SaveFormat> byName =
      core::io::saveFormatForPath(localPath(qfilename));
  if (!byName)
    qfilename.append(core::io::saveFormatInfo(format).extension);
  else if (std::string(core::io::saveFormatInfo(*byName).extension) !=
           core::io::saveFormatInfo(format).extension)
    format = *byName;
  const core::io::SaveFormatInfo& info = core::io::saveFormatInfo(format);

  // A surface is written with its own vertices, and only while the points
  // it was made from are the current ones.
  core::Cloud::ConstPtr vertices = cloud;
  if (!mesh.polygons.empty() && info.keepsSurface) {
    if (meshSource != cloud) {
      pcl::console::print_error("%s\n", kSurfaceMismatch);
      tellStatus(QString("Not saved: ") + kSurfaceMismatch);
      warn(kSurfaceMismatch);
      return;
    }
    core::Cloud::Ptr own(new core::Cloud);
    pcl::fromPCLPointCloud2(mesh.cloud, *own);
    vertices = own;
  }
  const std::string path = localPath(qfilename);
  const std::vector<pcl::Vertices> none;
  const std::vector<pcl::Vertices>& polygons = info.keepsSurface ? mesh.polygons : none;
  if (runStep("Saving", [&](const core::Progress& progress) {
        core::io::writeCloudFile(path, format, *vertices, polygons, {}, progress);
      })) {
    rememberFolder(qfilename);
    tellStatus("Saved " + qfilename);
    unsavedWork = false;
  }
}

// ---- surface processing ----

void PCLViewer::on_pushButtonMLS_pressed() {
  if (cloud->points.empty()) {
    warn(kNoPoints);
    return;
  }
  MLS mlswindow;
  mlswindow.setModal(true);
  mlswindow.setParameters(smoothingParams);
  mlswindow.setSpacing(spacing);
  const core::Cloud::ConstPtr shown = cloud;
  mlswindow.setForecaster([shown](const core::SmoothingParams& p) {
    return core::pipeline::forecastSmoothing(*shown, p);
  });
  mlswindow.exec();
  if (!mlswindow.finished()) return;
  smoothingParams = mlswindow.parameters();

  const core::Cloud::ConstPtr input = cloud;
  const core::SmoothingParams params = smoothingParams;
  core::Cloud::Ptr smoothed;
  core::geometry::PointSpacing measured;
  if (!runStep("Smoothing", [&](const core::Progress& progress) {
        smoothed = core::geometry::smoothCloud(*input, params, progress);
        measured = core::geometry::measurePointSpacing(*smoothed, progress);
      }))
    return;
  updateCloudView(smoothed, measured);
  unsavedWork = true;
  tellStatus(QString("Smoothed: %1 points").arg(cloud->points.size()));
  // The library answers a radius that finds too few neighbours with no points
  // at all; say so, since the view is now empty.
  if (cloud->points.empty() && !cloud_prev->points.empty())
    warn(QString("Smoothing with a search radius of %1 left no points: the radius is too small "
                 "for the spacing of the points. \"Back\" returns to the cloud as it was.")
             .arg(params.searchRadius));
}

void PCLViewer::on_pushButtonGreedy_pressed() {
  if (cloud->points.empty()) {
    warn(kNoPoints);
    return;
  }
  GF3 gf3window;
  gf3window.setModal(true);
  gf3window.setParameters(triangulationParams);
  gf3window.setSpacing(spacing);
  const core::Cloud::ConstPtr shown = cloud;
  gf3window.setForecaster([shown](const core::TriangulationParams& p) {
    return core::pipeline::forecastTriangulation(*shown, p);
  });
  gf3window.exec();
  if (!gf3window.finished()) return;
  triangulationParams = gf3window.parameters();

  const core::Cloud::ConstPtr input = cloud;
  const core::TriangulationParams params = triangulationParams;
  if (!runSurfaceStep(
          "Reconstructing",
          [&](const core::Progress& progress) {
            return core::surface::triangulate(*input, params, progress);
          },
          params.searchRadius))
    return;
  tellStatus(QString("Reconstructed: %1 triangles").arg(mesh.polygons.size()));
  if (mesh.polygons.empty())
    warn(QString("The reconstruction made no triangles with a search radius of %1. Try a larger "
                 "search radius or more neighbours.")
             .arg(params.searchRadius));
}

bool PCLViewer::runSurfaceStep(const QString& title,
                               const std::function<pcl::PolygonMesh(const core::Progress&)>& make,
                               double searchRadius) {
  pcl::PolygonMesh result;
  std::vector<core::surface::Edge> borders;
  std::string report;
  const double pointSpacing = spacing.median;
  if (!runStep(title, [&](const core::Progress& progress) {
        result = make(progress.part(0, 0.95));
        const core::surface::MeshReport quality = core::surface::reportMesh(
            result.polygons, result.cloud.width * result.cloud.height, progress.part(0.95, 0.98));
        report = core::surface::meshReportText(quality, pointSpacing, searchRadius);
        borders = core::surface::borderEdges(result.polygons, progress.part(0.98, 1));
      }))
    return false;
  if (result.cloud.width == 0) return false;
  updateMeshView(std::move(result), std::move(borders), QString::fromStdString(report));
  meshRadius = searchRadius;
  unsavedWork = true;
  return true;
}

void PCLViewer::on_pushButtonPoisson_pressed() {
  if (cloud->points.empty()) {
    warn(kNoPoints);
    return;
  }
  ClosedSurface dialog;
  dialog.setModal(true);
  dialog.setParameters(poissonParams);
  dialog.exec();
  if (!dialog.finished()) return;
  poissonParams = dialog.parameters();

  const core::Cloud::ConstPtr input = cloud;
  const core::PoissonParams params = poissonParams;
  core::surface::PoissonNotes notes;  // written by the step, read once it has succeeded
  if (!runSurfaceStep(
          "Reconstructing a closed surface",
          [&](const core::Progress& progress) {
            return core::surface::reconstructPoisson(*input, params, progress, &notes);
          },
          0))
    return;
  QString status = QString("Closed surface: %1 triangles").arg(mesh.polygons.size());
  if (notes.bordersClosed > 0)
    status += QString("; %1 openings closed afterwards").arg(notes.bordersClosed);
  tellStatus(status);
}

void PCLViewer::on_pushButtonFillHoles_pressed() {
  if (mesh.polygons.empty()) {
    warn(kNoSurface);
    return;
  }
  // The filled surface belongs to the points the surface was made from.
  if (meshSource != cloud) {
    warn(kSurfaceMismatchForFilling);
    return;
  }
  FillHoles dialog;
  dialog.setModal(true);
  dialog.setParameters(holeFillingParams);
  dialog.exec();
  if (!dialog.finished()) return;
  holeFillingParams = dialog.parameters();

  const pcl::PolygonMesh surface = mesh;
  const core::HoleFillingParams params = holeFillingParams;
  std::string said;
  if (!runSurfaceStep(
          "Filling holes",
          [&](const core::Progress& progress) {
            core::surface::FilledSurface filled =
                core::surface::fillHoles(surface, params, progress);
            said = core::surface::filledSurfaceText(filled);
            return std::move(filled.mesh);
          },
          meshRadius))
    return;
  // What the repair dropped and what it filled stays beside the report.
  ui->labelReport->setText(ui->labelReport->text() + QString::fromStdString(said));
  tellStatus(QString::fromStdString(said).trimmed().replace('\n', ' '));
}

// Showing or hiding the normals is a view change: the history stays.
void PCLViewer::on_checkBox_clicked() {
  if (cloud->points.empty()) {
    warn(kNoPoints);
    ui->checkBox->setChecked(false);
    return;
  }
  if (!ui->checkBox->isChecked()) {
    drawCurrentCloud();
    return;
  }
  const core::Cloud::ConstPtr input = cloud;
  core::NormalCloud::Ptr estimated;
  if (!runStep("Estimating normals", [&](const core::Progress& progress) {
        estimated = core::geometry::estimateNormals(*input, core::NormalParams{3, 0}, progress);
      })) {
    ui->checkBox->setChecked(false);
    return;
  }
  normals = estimated;
  showNormals(normals);
}

void PCLViewer::showNormals(core::NormalCloud::Ptr shown) {
  clearLeftViewport();
  addShadedCloud();
  viewer->setPointCloudRenderingProperties(pcl::visualization::PCL_VISUALIZER_POINT_SIZE, 1.0,
                                           "cloud", v1);
  viewer->addPointCloudNormals<pcl::PointXYZ, pcl::Normal>(cloud, shown, 10, normalLength(),
                                                           "normals", v1);
  viewer->setPointCloudRenderingProperties(pcl::visualization::PCL_VISUALIZER_COLOR, 1.0, 0.55, 0.1,
                                           "normals", v1);
  viewer->resetCamera();
  repaintScene();
}

// Points coloured by height, from a dim blue below to a warm light colour
// above, so that the form of a cloud shows without any lighting.
void PCLViewer::addShadedCloud() {
  pcl::PointCloud<pcl::PointXYZRGB>::Ptr shaded(new pcl::PointCloud<pcl::PointXYZRGB>);
  shaded->points.resize(cloud->points.size());
  shaded->width = static_cast<std::uint32_t>(cloud->points.size());
  shaded->height = 1;
  float low = 0, high = 0;
  if (!cloud->points.empty()) {
    pcl::PointXYZ min, max;
    pcl::getMinMax3D(*cloud, min, max);
    low = min.z;
    high = max.z;
  }
  const float span = high > low ? high - low : 1.0f;
  for (std::size_t i = 0; i < cloud->points.size(); ++i) {
    const pcl::PointXYZ& p = cloud->points[i];
    pcl::PointXYZRGB& q = shaded->points[i];
    q.x = p.x;
    q.y = p.y;
    q.z = p.z;
    const float t = (p.z - low) / span;
    q.r = static_cast<std::uint8_t>(60 + 195 * t);
    q.g = static_cast<std::uint8_t>(100 + 145 * t);
    q.b = static_cast<std::uint8_t>(190 + 10 * t);
  }
  pcl::visualization::PointCloudColorHandlerRGBField<pcl::PointXYZRGB> colours(shaded);
  viewer->addPointCloud<pcl::PointXYZRGB>(shaded, colours, "cloud", v1);
  thinWhileTurning("cloud");
}

// While the view is being turned and a full frame would take too long, the
// visualizer's actor draws a random subset of the points; a fixed number of
// them keeps a large cloud turning smoothly under software rendering, and
// still shows its shape. At rest every point is drawn.
void PCLViewer::thinWhileTurning(const std::string& id) {
  auto actors = viewer->getCloudActorMap();
  const auto found = actors->find(id);
  if (found == actors->end()) return;
  if (auto* lod = vtkLODActor::SafeDownCast(found->second.actor))
    lod->SetNumberOfCloudPoints(
        std::max(1, std::min(lod->GetNumberOfCloudPoints(), kPointsWhileTurning)));
}

double PCLViewer::normalLength() const {
  // A few point spacings: long enough to see, short enough not to cross.
  if (spacing.median > 0) return 4 * spacing.median;
  if (cloud->points.empty()) return 0.05;
  pcl::PointXYZ low, high;
  pcl::getMinMax3D(*cloud, low, high);
  const double diagonal = (high.getVector3fMap() - low.getVector3fMap()).norm();
  return diagonal > 0 ? diagonal / 50 : 0.05;
}
