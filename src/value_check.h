#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <string>
#include <vector>

class QAbstractSpinBox;
class QGridLayout;
class QLabel;
class TypedDoubleSpinBox;
class TypedSpinBox;

// What a dialog says when it refuses a value: a line under its boxes, hidden
// while there is nothing to say. A box that cannot hold what was typed says
// so at once (on Return or on leaving it), naming the range it takes;
// accept(), which "Finish" calls, also passes on the core's reason against
// the values as a whole, so that the dialog stays open and nothing runs.
class ValueCheck : public QObject {
  Q_OBJECT

 public:
  // The line goes in a row of its own at the bottom of layout.
  explicit ValueCheck(QGridLayout* layout);

  void watch(TypedDoubleSpinBox* box, const QString& name);
  void watch(TypedSpinBox* box, const QString& name);
  // True when every enabled box holds its text and coreReason is empty;
  // else shows why not.
  bool accept(const std::string& coreReason);

 private:
  struct Watched {
    QAbstractSpinBox* box;
    QString name;
    std::function<bool()> holdsText;
    std::function<QString()> accepted;
  };
  void add(Watched watched);
  void refuse(const Watched& watched);
  void clearWhenAnswered();
  void show(const QString& text);

  QLabel* line;
  std::vector<Watched> boxes;
};

// Grows the window of a word-wrapped label whose new text needs more lines
// than it has room for.
void growToFit(QLabel* label);
