#include <QApplication>
#include <gtest/gtest.h>

#include "ui/translations.h"

// Qt's own worker threads (font and platform set-up) synchronise inside the Qt
// libraries, which the thread sanitizer does not see into: it reports races there
// that are not ours. Read by the sanitizer only; other builds ignore it.
extern "C" const char* __tsan_default_suppressions() {  // NOLINT(readability-identifier-naming)
  return "race:libQt6Core.so\nrace:libQt6Gui.so\n";
}

// The widget tests run on Qt's offscreen platform: no display needed. Nor a session
// bus: whether the desktop has one must not change what they do, so they get none
// ("disabled:" is an address at which no bus answers).
int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  QApplication application(argc, argv);
  quillbox::ui::UseItalianForQtTexts(application);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
