#include <QVTKOpenGLNativeWidget.h>

#include <QApplication>
#include <QSurfaceFormat>

#include "pclviewer.h"

int main(int argc, char* argv[]) {
  QSurfaceFormat::setDefaultFormat(QVTKOpenGLNativeWidget::defaultFormat());
  QApplication a(argc, argv);
  QCoreApplication::setOrganizationName("surface-reconstruction");
  QCoreApplication::setApplicationName("surface-reconstruction");
  PCLViewer w;
  w.show();
  return a.exec();
}
