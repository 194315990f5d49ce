#pragma once

#include <array>

#include <QIcon>
#include <QPixmap>
#include <QRectF>

class QPainter;

namespace quillbox::ui {

// Quillbox's picture: a quill over an open box. Drawn, not loaded, so it is crisp at
// any size.
void PaintQuillbox(QPainter& painter, const QRectF& area);
// The picture as a pixmap of `width` x `height` device-independent pixels, with
// `device_pixel_ratio` device pixels to each.
QPixmap QuillboxPixmap(int width, int height, qreal device_pixel_ratio = 1.0);
// The sizes the window icon and the desktop's icon theme carry.
inline constexpr std::array<int, 6> kIconSizes = {16, 32, 48, 64, 128, 256};
QIcon QuillboxIcon();

}  // namespace quillbox::ui
