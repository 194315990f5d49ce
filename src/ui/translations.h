#pragma once

class QCoreApplication;

namespace quillbox::ui {

// Makes Qt's own texts (the buttons of message boxes, the folder chooser) Italian, as
// every other text of the window is, whatever the desktop's language: loads Qt's
// Italian catalogue into `application` and makes Italian the default locale. False
// when the catalogue is not installed (Qt's texts then stay English).
bool UseItalianForQtTexts(QCoreApplication& application);

}  // namespace quillbox::ui
