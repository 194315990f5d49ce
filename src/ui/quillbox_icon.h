#pragma once

#include <QIcon>
#include <QPixmap>

namespace quillbox::ui {

// Quillbox's picture: a quill over an open box. Drawn, not loaded, so it is crisp at
// any size.
QPixmap QuillboxPixmap(int width, int height);
QIcon QuillboxIcon();

}  // namespace quillbox::ui
