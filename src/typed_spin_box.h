#pragma once

#include <QDoubleSpinBox>
#include <QSpinBox>

// Spin boxes that keep what was typed. A plain box drops a key that would
// take its text out of range (typing -5 gives 5, 20000 in a box up to 10000
// gives 2000) and puts its last value back on Return or when it loses the
// focus, so a value it cannot hold is silently replaced. These keep any
// number as typed; on Return or on leaving the box, text the box cannot hold
// exactly (outside its range, more decimals than it shows) is reported with
// refused() instead, and Return goes no further (the dialog's default button
// is not pressed). Text the box holds is its value, exactly as typed.

class TypedDoubleSpinBox : public QDoubleSpinBox {
  Q_OBJECT

 public:
  using QDoubleSpinBox::QDoubleSpinBox;
  QValidator::State validate(QString& text, int& pos) const override;
  // True when the text is a value of the box, as typed.
  bool holdsText() const;
  // What the box takes, for a message.
  QString accepted() const;

 signals:
  void refused();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
};

class TypedSpinBox : public QSpinBox {
  Q_OBJECT

 public:
  using QSpinBox::QSpinBox;
  QValidator::State validate(QString& text, int& pos) const override;
  bool holdsText() const;
  QString accepted() const;

 signals:
  void refused();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
};
