/*
 * Keeps a list of paths in QSettings and mirrors it in a menu. The settings hold the only copy:
 * each change reads the list, edits it, writes it back and rebuilds the menu, whose entries emit
 * chosen with their path.
 */
#include "recent_files.h"

#include <QAction>
#include <QFileInfo>
#include <QMenu>
#include <QSettings>

namespace {
constexpr int kMostRecent = 8;
const char* const kKey = "recentFiles";
}  // namespace

RecentFiles::RecentFiles(QMenu* menu, QObject* parent) : QObject(parent), menu_(menu) {
  fillMenu();
}

QStringList RecentFiles::files() const {
  return QSettings().value(kKey).toStringList();
}

void RecentFiles::remember(const QString& file) {
  QStringList recent = files();
  const QString absolute = QFileInfo(file).absoluteFilePath();
  // Removed before it is put first, so a file opened again moves up instead of being listed twice.
  recent.removeAll(absolute);
  recent.prepend(absolute);
  while (recent.size() > kMostRecent) recent.removeLast();
  QSettings().setValue(kKey, recent);
  fillMenu();
}

void RecentFiles::forget(const QString& file) {
  QStringList recent = files();
  // Compares the text as stored, so a relative path would match nothing.
  recent.removeAll(file);
  QSettings().setValue(kKey, recent);
  fillMenu();
}

void RecentFiles::fillMenu() {
  // An entry may be the one being triggered right now: let it go later.
  for (QAction* old : menu_->actions()) {
    menu_->removeAction(old);
    old->deleteLater();
  }
  const QStringList recent = files();
  for (const QString& file : recent) {
    QAction* entry = menu_->addAction(QFileInfo(file).fileName());
    entry->setToolTip(file);
    entry->setData(file);
    connect(entry, &QAction::triggered, this, [this, file] { emit chosen(file); });
  }
  menu_->setEnabled(!recent.isEmpty());
}
