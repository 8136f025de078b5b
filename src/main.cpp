/*
 * Starts the application, shows the viewer and hands control to the event loop.
 */
#include <QVTKOpenGLNativeWidget.h>

#include <QApplication>
#include <QSurfaceFormat>

#include "pclviewer.h"

int main(int argc, char* argv[]) {
  // Has to come before QApplication is created, so that the OpenGL contexts made from then on suit
  // the VTK widget.
  QSurfaceFormat::setDefaultFormat(QVTKOpenGLNativeWidget::defaultFormat());
  QApplication a(argc, argv);
  QCoreApplication::setOrganizationName("surface-reconstruction");
  QCoreApplication::setApplicationName("surface-reconstruction");
  PCLViewer w;
  w.show();
  // A file named on the command line opens at once.
  const QStringList arguments = QCoreApplication::arguments();
  if (arguments.size() > 1) w.openFile(arguments.at(1));
  return a.exec();
}
