/*
 * Fills a Prompts with Qt's own message boxes, directory chooser and desktop services, one lambda
 * per member. The dialog lambdas keep the bare parent pointer, so they must not be called once
 * that widget is gone.
 */
#include "ui/prompts.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>

#include "ui/first_run_dialog.h"

namespace quillbox::ui {

Prompts Prompts::Standard(QWidget* parent) {
  Prompts prompts;
  prompts.show_error = [parent](const QString& message) {
    QMessageBox::critical(parent, QStringLiteral("merrow Quillbox"), message);
  };
  prompts.confirm = [parent](const QString& question) {
    // No is the default button, so a hasty Enter declines; whatever is not Yes counts as no.
    return QMessageBox::question(parent, QStringLiteral("merrow Quillbox"), question,
                                 QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
  };
  prompts.choose_directory = [parent] { return QFileDialog::getExistingDirectory(parent); };
  prompts.open_url = [](const QUrl& address) { QDesktopServices::openUrl(address); };
  prompts.open_file = [](const QString& path) {
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
  };
  // Copies the chooser as it is now, so choose_directory must be assigned first.
  prompts.first_run = [parent, choose = prompts.choose_directory](
                          const std::filesystem::path& data_dir,
                          const std::function<void(const app::FirstUser&)>& set_up) {
    FirstRunDialog dialog(data_dir, set_up, choose, FirstRunDialog::PublicFolder(), parent);
    return dialog.exec() == QDialog::Accepted;
  };
  return prompts;
}

}  // namespace quillbox::ui
