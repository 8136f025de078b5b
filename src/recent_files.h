#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QMenu;

// The files opened last, newest first, kept in the settings and offered in
// a menu of their own.
class RecentFiles : public QObject {
  Q_OBJECT

 public:
  explicit RecentFiles(QMenu* menu, QObject* parent = nullptr);

  QStringList files() const;
  // Puts the file first (by its absolute path).
  void remember(const QString& file);
  void forget(const QString& file);

 signals:
  // An entry of the menu was chosen.
  void chosen(const QString& file);

 private:
  void fillMenu();

  QMenu* menu_;
};
