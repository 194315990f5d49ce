// render_icon OUTPUT_DIR: writes the application icon, drawn by the window's own
// code, as OUTPUT_DIR/hicolor/<size>x<size>/apps/quillbox.png for the desktop's
// icon theme.
#include <cstdio>
#include <filesystem>
#include <string>

#include <QGuiApplication>
#include <QString>

#include "ui/quillbox_icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: render_icon OUTPUT_DIR\n");
    return 2;
  }
  // Drawing needs an application object, not a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  int app_argc = 1;
  QGuiApplication application(app_argc, argv);
  for (int size : quillbox::ui::kIconSizes) {
    const std::string side = std::to_string(size);
    const std::filesystem::path dir =
        std::filesystem::path(argv[1]) / "hicolor" / (side + "x" + side) / "apps";
    std::filesystem::create_directories(dir);
    const std::filesystem::path file = dir / "quillbox.png";
    if (!quillbox::ui::QuillboxPixmap(size, size)
             .save(QString::fromStdString(file.string()), "PNG")) {
      std::fprintf(stderr, "render_icon: cannot write %s\n", file.c_str());
      return 1;
    }
  }
  return 0;
}
