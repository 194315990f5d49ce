#pragma once

#include <array>

#include <QIcon>
#include <QPixmap>

namespace quillbox::ui {

// Quillbox's picture: a quill over an open box. Drawn, not loaded, so it is crisp at
// any size.
QPixmap QuillboxPixmap(int width, int height);
// The sizes the window icon and the desktop's icon theme carry.
inline constexpr std::array<int, 6> kIconSizes = {16, 32, 48, 64, 128, 256};
QIcon QuillboxIcon();

}  // namespace quillbox::ui
