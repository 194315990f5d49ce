#pragma once

#include <filesystem>
#include <functional>

#include <QDialog>
#include <QString>

#include "app/first_setup.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace quillbox::ui {

// The first run's offer, in Italian: create the data directory with a user table and
// a first user (name, password typed twice, home directory), then start the server.
// "Crea e avvia" checks what was typed and calls `set_up`, which creates it all or
// nothing and throws what went wrong; the dialog then says why and stays open, so
// nothing is left half-done. Cancelling calls nothing and creates nothing.
class FirstRunDialog : public QDialog {
  Q_OBJECT

 public:
  using SetUp = std::function<void(const app::FirstUser& user)>;
  // `choose_directory` runs the folder chooser (an empty text when cancelled);
  // `public_folder` is what the home field proposes, empty for nothing.
  FirstRunDialog(const std::filesystem::path& data_dir, SetUp set_up,
                 std::function<QString()> choose_directory, const QString& public_folder,
                 QWidget* parent = nullptr);

  // The desktop's public folder, as xdg-user-dir PUBLICSHARE names it (XDG_PUBLICSHARE_DIR
  // of user-dirs.dirs, ~/Public when that does not say), when it exists and is not the
  // home directory itself (a public folder the desktop has turned off); else empty.
  static QString PublicFolder();

  // What stops the set-up, shown under the fields; empty while nothing does.
  QString Problem() const;

 public slots:
  void OnCreateClick();
  void OnHomeDirClick();

 private:
  // The user as typed, or the reason it cannot be set up, in Italian.
  QString CheckTyped() const;
  void ShowProblem(const QString& problem);

  SetUp set_up_;
  std::function<QString()> choose_directory_;
  QLineEdit* user_edit_;
  QLineEdit* password_edit_;
  QLineEdit* repeat_edit_;
  QLineEdit* home_dir_edit_;
  QLabel* problem_label_;
  QPushButton* create_button_;
};

}  // namespace quillbox::ui
