#include "pclviewer.h"

#include <pcl/common/io.h>
#include <pcl/console/print.h>
#include <vtkCellArray.h>
#include <vtkCellArrayIterator.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkPLYReader.h>
#include <vtkPolyData.h>
#include <vtkRenderer.h>

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <iostream>

#include "busy_cursor.h"
#include "core/error.h"
#include "core/ply_reader.h"
#include "core/ply_writer.h"
#include "core/processing.h"
#include "gf3.h"
#include "mls.h"
#include "ui_pclviewer.h"

namespace {
const char* const kNoPoints = "There are now points in your cloud.";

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

PCLViewer::PCLViewer(QWidget* parent) : QMainWindow(parent), ui(new Ui::PCLViewer) {
  ui->setupUi(this);
  setWindowTitle("3D surface reconstruction");

  ui->pushButtonMLS->setDisabled(true);
  ui->pushButtonGreedy->setDisabled(true);
  ui->pushButtonBack->setDisabled(true);
  ui->checkBox->setDisabled(true);
  ui->actionSave_file->setDisabled(true);

  cloud.reset(new core::Cloud);
  cloud_prev.reset(new core::Cloud);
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
}

PCLViewer::~PCLViewer() {
  delete ui;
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
}

void PCLViewer::clearLeftViewport() {
  viewer->removePointCloud("cloud", v1);
  viewer->removePolygonMesh("cloud", v1);
  viewer->removePointCloud("normals", v1);
}

// ---- scene refresh and history ----

void PCLViewer::updateCloudView(core::Cloud::Ptr newCloud) {
  core::copyCloud(*cloud, *cloud_prev);
  core::copyCloud(*newCloud, *cloud);
  setCountFields();
  clearLeftViewport();
  viewer->addPointCloud<pcl::PointXYZ>(cloud, "cloud", v1);
  viewer->resetCamera();
  repaintScene();
}

void PCLViewer::updateMeshView(pcl::PolygonMesh newMesh) {
  mesh = std::move(newMesh);
  setCountFields();
  clearLeftViewport();
  viewer->addPolygonMesh(mesh, "cloud", v1);
  viewer->resetCamera();
  repaintScene();
}

void PCLViewer::on_pushButtonBack_pressed() {
  if (cloud->points.empty() && cloud_prev->points.empty()) {
    warn("Open new point cloud.");
    return;
  }
  core::copyCloud(*cloud_prev, *cloud);
  updateCloudView(cloud_prev);
}

// ---- model files ----

void PCLViewer::on_actionOpen_file_triggered() {
  QString qfilename =
      QFileDialog::getOpenFileName(this, tr("Open file"), startFolder(), "Pointcloud file (*.ply)");
  if (qfilename.isEmpty()) return;

  BusyCursor busy;
  core::PlyCloud read;
  int return_status = -1;
  std::string reason = "the name does not end with .ply";
  if (qfilename.endsWith(".ply", Qt::CaseInsensitive)) {
    try {
      read = core::readPlyCloud(localPath(qfilename));
      return_status = 0;
    } catch (const std::exception& e) {
      reason = e.what();
    }
  }
  if (return_status != 0) {
    pcl::console::print_error("Error reading point cloud %s\n", qfilename.toStdString().c_str());
    pcl::console::print_error("%s\n", reason.c_str());
    return;
  }
  rememberFolder(qfilename);

  cloud->points.swap(read.cloud->points);
  if (read.droppedPoints > 0)
    std::cout << "Point cloud contains NaN values. They cannot be loaded." << std::endl;
  cloud->width = static_cast<std::uint32_t>(cloud->points.size());
  cloud->height = 1;
  cloud->is_dense = true;

  QString qcloudpoints = QString::number(cloud->points.size());
  QString qtriangles = QString::number(mesh.polygons.size());
  ui->lineEditName->setText("File path: " + qfilename);
  ui->lineEditPoints->setText("Original number of points: " + qcloudpoints);
  ui->lineEditPoints_act->setText("Actual number of points: " + qcloudpoints);
  ui->lineEditPointsTri->setText("Number of triangles: " + qtriangles);

  ui->pushButtonGreedy->setEnabled(true);
  ui->pushButtonMLS->setEnabled(true);
  ui->pushButtonBack->setEnabled(true);
  ui->checkBox->setEnabled(true);
  ui->actionSave_file->setEnabled(true);

  viewer->removeShape("model", v2);
  viewer->removePolygonMesh("model", v2);
  if (read.declaresFaces) {
    if (vtkSmartPointer<vtkPolyData> model = readPlyModel(localPath(qfilename)))
      viewer->addModelFromPolyData(model, "model", v2);
    else
      pcl::console::print_error("The faces of %s refer to vertices the file does not have.\n",
                                qfilename.toStdString().c_str());
  } else {
    std::cout << "There is no model to be visualized." << std::endl;
  }

  updateCloudView(cloud);
}

void PCLViewer::on_actionSave_file_triggered() {
  QString qfilename = QFileDialog::getSaveFileName(this, tr("Save as..."), startFolder(),
                                                   tr("Pointcloud file (*.ply)"));
  pcl::console::print_info("File chosen: %s\n", qfilename.toLocal8Bit().constData());
  if (qfilename.isEmpty()) return;
  if (!qfilename.endsWith(".ply", Qt::CaseInsensitive)) qfilename.append(".ply");

  std::string failure;
  {
    BusyCursor busy;
    try {
      core::writeAsciiPly(localPath(qfilename), *cloud, mesh.polygons);
      rememberFolder(qfilename);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!failure.empty()) {
    pcl::console::print_error("%s\n", failure.c_str());
    warn(QString::fromStdString(failure));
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
  mlswindow.setCloud(cloud);
  mlswindow.exec();
  if (!mlswindow.getError().isEmpty()) {
    warn(mlswindow.getError());
    return;
  }
  updateCloudView(mlswindow.getCloud());
  // The library answers a radius that finds too few neighbours with no points
  // at all; say so, since the view is now empty.
  if (cloud->points.empty() && !cloud_prev->points.empty())
    warn(QString("Smoothing with a search radius of %1 left no points: the radius is too small "
                 "for the spacing of the points. \"Back\" returns to the cloud as it was.")
             .arg(mlswindow.parameters().searchRadius));
}

void PCLViewer::on_pushButtonGreedy_pressed() {
  if (cloud->points.empty()) {
    warn(kNoPoints);
    return;
  }
  GF3 gf3window;
  gf3window.setModal(true);
  gf3window.setCloud(cloud);
  gf3window.exec();
  if (!gf3window.getError().isEmpty()) {
    warn(gf3window.getError());
    return;
  }
  pcl::PolygonMesh result = gf3window.getMesh();
  if (result.cloud.width == 0) return;
  updateMeshView(std::move(result));
  if (mesh.polygons.empty())
    warn(QString("The reconstruction made no triangles with a search radius of %1. Try a larger "
                 "search radius or more neighbours.")
             .arg(gf3window.parameters().searchRadius));
}

void PCLViewer::on_checkBox_clicked() {
  if (cloud->points.empty()) {
    warn(kNoPoints);
    ui->checkBox->setChecked(false);
    return;
  }
  if (ui->checkBox->isChecked()) {
    try {
      computeNormals(cloud);
    } catch (const std::exception& e) {
      warn(QString::fromStdString(e.what()));
      ui->checkBox->setChecked(false);
      return;
    }
    showNormals(normals);
  } else {
    updateCloudView(cloud);
  }
}

void PCLViewer::computeNormals(core::Cloud::Ptr input) {
  BusyCursor busy;
  core::NormalCloud::Ptr estimated = core::estimateNormals(*input, core::NormalParams{3, 0});
  *normals = *estimated;
}

void PCLViewer::showNormals(core::NormalCloud::Ptr shown) {
  clearLeftViewport();
  viewer->addPointCloud<pcl::PointXYZ>(cloud, "cloud", v1);
  viewer->setPointCloudRenderingProperties(pcl::visualization::PCL_VISUALIZER_POINT_SIZE, 1.0,
                                           "cloud", v1);
  viewer->addPointCloudNormals<pcl::PointXYZ, pcl::Normal>(cloud, shown, 10, 0.05, "normals", v1);
  viewer->resetCamera();
  repaintScene();
}
