#include "typed_spin_box.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QRegularExpression>

namespace {

// Text on its way to a number, or a number the box may not hold: kept in
// the box so that it can be refused as typed.
bool looksLikeNumber(const QString& text, const QLocale& locale) {
  const QString point = QRegularExpression::escape(locale.decimalPoint());
  const QString sign = "[+\\-" + QRegularExpression::escape(locale.negativeSign()) + "]?";
  return QRegularExpression("^\\s*" + sign + "\\d*(" + point + "\\d*)?\\s*$")
      .match(text)
      .hasMatch();
}

QString shortest(double v) {
  return QString::number(v, 'g', 15);
}

bool isConfirmKey(const QKeyEvent* event) {
  return event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
}

// A box whose text it cannot hold keeps the text on losing the focus: the
// line edit still hears of it (its cursor stops), the box does not put its
// last value back.
template <class Box, class Edit>
bool keepRefusedText(Box* box, Edit* edit, QFocusEvent* event) {
  if (box->holdsText()) return false;
  edit->event(event);
  emit box->refused();
  return true;
}

}  // namespace

QValidator::State TypedDoubleSpinBox::validate(QString& text, int& pos) const {
  const QValidator::State state = QDoubleSpinBox::validate(text, pos);
  if (state == QValidator::Invalid && looksLikeNumber(text, locale()))
    return QValidator::Intermediate;
  return state;
}

bool TypedDoubleSpinBox::holdsText() const {
  QString shown = text();
  int pos = 0;
  return QDoubleSpinBox::validate(shown, pos) == QValidator::Acceptable;
}

QString TypedDoubleSpinBox::accepted() const {
  QString range = QString("a number from %1 to %2").arg(shortest(minimum()), shortest(maximum()));
  if (decimals() == 0) return range + " without decimals";
  return range +
         QString(" with at most %1 decimal%2").arg(decimals()).arg(decimals() > 1 ? "s" : "");
}

void TypedDoubleSpinBox::keyPressEvent(QKeyEvent* event) {
  if (isConfirmKey(event) && !holdsText()) {
    event->accept();
    emit refused();
    return;
  }
  QDoubleSpinBox::keyPressEvent(event);
}

void TypedDoubleSpinBox::focusOutEvent(QFocusEvent* event) {
  if (keepRefusedText(this, lineEdit(), event)) {
    QWidget::focusOutEvent(event);
    return;
  }
  QDoubleSpinBox::focusOutEvent(event);
}

QValidator::State TypedSpinBox::validate(QString& text, int& pos) const {
  const QValidator::State state = QSpinBox::validate(text, pos);
  if (state == QValidator::Invalid && looksLikeNumber(text, locale()))
    return QValidator::Intermediate;
  return state;
}

bool TypedSpinBox::holdsText() const {
  QString shown = text();
  int pos = 0;
  return QSpinBox::validate(shown, pos) == QValidator::Acceptable;
}

QString TypedSpinBox::accepted() const {
  return QString("a whole number from %1 to %2").arg(minimum()).arg(maximum());
}

void TypedSpinBox::keyPressEvent(QKeyEvent* event) {
  if (isConfirmKey(event) && !holdsText()) {
    event->accept();
    emit refused();
    return;
  }
  QSpinBox::keyPressEvent(event);
}

void TypedSpinBox::focusOutEvent(QFocusEvent* event) {
  if (keepRefusedText(this, lineEdit(), event)) {
    QWidget::focusOutEvent(event);
    return;
  }
  QSpinBox::focusOutEvent(event);
}
