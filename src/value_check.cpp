/*
 * Holds a set of number boxes to what they can take and tells the user, in one label, why a value
 * was refused. Boxes come in through the two watch() overloads, which store each with callbacks so
 * that the rest of the code need not know its type. A box's refused signal, or accept() finding
 * one that fails, leads to refuse() and show(); a text change leads to clearWhenAnswered(), which
 * empties the line.
 */
#include "value_check.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>

#include "typed_spin_box.h"

// The row count is read before the label is added, so the line lands in a new row below those the
// layout has by then, across its columns.
ValueCheck::ValueCheck(QGridLayout* layout) : QObject(layout), line(new QLabel) {
  line->setObjectName("labelRefused");
  line->setWordWrap(true);
  line->setStyleSheet("color: #c00000;");
  line->hide();
  layout->addWidget(line, layout->rowCount(), 0, 1, layout->columnCount());
}

void ValueCheck::watch(TypedDoubleSpinBox* box, const QString& name) {
  add({box, name, [box] { return box->holdsText(); }, [box] { return box->accepted(); }});
  // The lambda keeps an index, not a reference: a later push_back may move the vector's elements,
  // while entries are only appended, so the index stays right.
  connect(box, &TypedDoubleSpinBox::refused, this,
          [this, i = boxes.size() - 1] { refuse(boxes[i]); });
  connect(box, &TypedDoubleSpinBox::textChanged, this, &ValueCheck::clearWhenAnswered);
}

void ValueCheck::watch(TypedSpinBox* box, const QString& name) {
  add({box, name, [box] { return box->holdsText(); }, [box] { return box->accepted(); }});
  connect(box, &TypedSpinBox::refused, this, [this, i = boxes.size() - 1] { refuse(boxes[i]); });
  connect(box, &TypedSpinBox::textChanged, this, &ValueCheck::clearWhenAnswered);
}

void ValueCheck::add(Watched watched) {
  boxes.push_back(std::move(watched));
}

// A change that leaves every box holding its text answers what the line said
// ("Defaults" too).
void ValueCheck::clearWhenAnswered() {
  // Disabled boxes are passed over, here as in accept(), so text the user cannot edit does not
  // block the dialog.
  for (const Watched& w : boxes)
    if (w.box->isEnabled() && !w.holdsText()) return;
  show({});
}

// The first failing box in the order of the watch() calls wins; coreReason is shown only when no
// box fails.
bool ValueCheck::accept(const std::string& coreReason) {
  for (const Watched& w : boxes)
    if (w.box->isEnabled() && !w.holdsText()) {
      refuse(w);
      w.box->setFocus();
      return false;
    }
  show(QString::fromStdString(coreReason));
  return coreReason.empty();
}

void ValueCheck::refuse(const Watched& watched) {
  show(QString("%1 takes %2; \"%3\" is refused.")
           .arg(watched.name, watched.accepted(), watched.box->text().trimmed()));
}

void ValueCheck::show(const QString& text) {
  line->setText(text);
  line->setVisible(!text.isEmpty());
  growToFit(line);
}

void growToFit(QLabel* label) {
  // A longer text needs more lines: the window grows to show it whole.
  QApplication::sendPostedEvents(label->window(), QEvent::LayoutRequest);
  // The height compared here is current because the waiting layout request has just been handled.
  // A hidden label is left alone.
  if (label->isVisible() && label->height() < label->heightForWidth(label->width()))
    label->window()->adjustSize();
}
