#include "path_label.h"

#include <QFontMetrics>
#include <QLabel>
#include <QRegularExpression>
#include <QStringList>

namespace {

const QChar kEllipsis(0x2026);

// A separator followed by a zero-width space: a place where a line may break.
QString breakable(QString path) {
  path.replace('/', QString("/") + QChar(0x200B));
  return path;
}

}  // namespace

void showPath(QLabel* label, const QString& prefix, const QString& path, int width, int maxLines) {
  label->setToolTip(path);
  const QFontMetrics metrics = label->fontMetrics();
  const int room = maxLines * metrics.lineSpacing();
  const int inner = width - label->contentsMargins().left() - label->contentsMargins().right();
  const auto fits = [&](const QString& shown) {
    label->setText(prefix + breakable(shown));
    if (label->heightForWidth(width) > room) return false;
    // A word wider than the label would be cut, not wrapped.
    for (const QString& part : shown.split(QRegularExpression("[/\\s]+")))
      if (metrics.horizontalAdvance(part) > inner) return false;
    return true;
  };
  if (fits(path)) return;
  // Drop leading folders, keeping the ones nearest the file.
  const QStringList parts = path.split('/');
  for (int first = 1; first < parts.size(); ++first) {
    const QStringList kept = parts.mid(first);
    if (fits(QString(kEllipsis) + "/" + kept.join('/'))) return;
  }
  // The file name alone is too long: shorten its middle until it fits.
  const QString name = parts.last();
  for (int chars = name.size() - 1; chars > 0; --chars) {
    const QString shortened = name.left((chars + 1) / 2) + kEllipsis + name.right(chars / 2);
    if (fits(QString(kEllipsis) + "/" + shortened)) return;
  }
}
