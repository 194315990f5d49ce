/*
 * Paints the picture from shapes and renders it to pixmaps: QuillboxIcon asks QuillboxPixmap for
 * each listed size, and that calls PaintQuillbox, so one drawing serves them all.
 */
#include "ui/quillbox_icon.h"

#include <QPainter>
#include <QPainterPath>

namespace quillbox::ui {

void PaintQuillbox(QPainter& painter, const QRectF& area) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // Drawn on a 64 x 64 grid.
  painter.translate(area.topLeft());
  // The axes scale separately, so an area that is not square stretches the picture. At 16 x 16 the
  // factor is 0.25, and the 2-unit edge is half a pixel wide.
  painter.scale(area.width() / 64.0, area.height() / 64.0);

  // The box: a front face and an open lid, in cardboard brown.
  const QColor edge(92, 58, 24);
  painter.setPen(QPen(edge, 2));
  painter.setBrush(QColor(196, 140, 76));
  painter.drawRect(QRectF(10, 34, 44, 26));
  painter.setBrush(QColor(222, 172, 108));
  painter.drawPolygon(QPolygonF({{10, 34}, {54, 34}, {60, 26}, {16, 26}}));

  // The quill: a blue feather whose nib dips into the box.
  QPainterPath feather;
  feather.moveTo(26, 42);
  feather.cubicTo(30, 24, 44, 8, 60, 2);
  feather.cubicTo(56, 16, 44, 32, 26, 42);
  painter.setPen(QPen(QColor(0, 80, 128), 1.5));
  painter.setBrush(QColor(0, 128, 192));
  painter.drawPath(feather);
  painter.setPen(QPen(QColor(240, 248, 255), 1.5));
  painter.drawLine(QPointF(27, 40), QPointF(56, 6));
  painter.setPen(QPen(Qt::black, 2, Qt::SolidLine, Qt::RoundCap));
  painter.drawLine(QPointF(26, 42), QPointF(23, 47));
  painter.restore();
}

QPixmap QuillboxPixmap(int width, int height, qreal device_pixel_ratio) {
  QPixmap pixmap(qRound(width * device_pixel_ratio), qRound(height * device_pixel_ratio));
  // Set before the painter opens, so that it works in device-independent units: 16 at ratio 1.5 is
  // 24 device pixels, still filled by a 16-unit area.
  pixmap.setDevicePixelRatio(device_pixel_ratio);
  // A new pixmap's content is undefined until filled.
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  PaintQuillbox(painter, QRectF(0, 0, width, height));
  return pixmap;
}

QIcon QuillboxIcon() {
  QIcon icon;
  for (int size : kIconSizes) icon.addPixmap(QuillboxPixmap(size, size));
  return icon;
}

}  // namespace quillbox::ui
