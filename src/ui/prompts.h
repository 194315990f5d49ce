#pragma once

#include <filesystem>
#include <functional>

#include <QString>
#include <QUrl>

#include "app/first_setup.h"

class QWidget;

namespace quillbox::ui {

// The window's questions and dialogs, replaceable so that tests can answer them.
struct Prompts {
  // Shows an error in the standard error box.
  std::function<void(const QString& message)> show_error;
  // Asks a yes/no question; true for yes.
  std::function<bool(const QString& question)> confirm;
  // Runs the directory chooser; an empty text when the administrator cancels.
  std::function<QString()> choose_directory;
  // Opens a web address in the desktop's browser; failures are ignored.
  std::function<void(const QUrl& address)> open_url;
  // Opens a local file in the desktop's viewer for it; false when there is none.
  std::function<bool(const QString& path)> open_file;
  // Offers to set up the data directory `data_dir`, which has no user table: true once
  // `set_up` has made it, false when the administrator cancels. Unset: no offer.
  std::function<bool(const std::filesystem::path& data_dir,
                     const std::function<void(const app::FirstUser&)>& set_up)>
      first_run;

  // The standard dialogs, parented to `parent`.
  static Prompts Standard(QWidget* parent);
};

}  // namespace quillbox::ui
