#pragma once

#include <filesystem>
#include <memory>

#include <QMainWindow>

#include "app/application_core.h"
#include "app/status_log.h"
#include "ui/prompts.h"
#include "ui/server_page.h"

class QPlainTextEdit;
class QPushButton;
class QSocketNotifier;
class QTabWidget;

namespace quillbox::ui {

class AboutPage;
class UsersPage;

// The administration window. It owns the application core and shows it: the two
// server buttons, the status log, the user table and the product information.
// UI thread only.
class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // The status view keeps at most this many lines; older ones scroll away (the
  // headless output and the traffic log keep everything).
  static constexpr int kStatusViewLines = ServerPage::kStatusViewLines;

  // `data_dir` holds quillbox.ini and the user table. `prompts` replaces the standard
  // dialogs (tests); by default the window uses the toolkit's own.
  explicit MainWindow(std::filesystem::path data_dir, std::unique_ptr<Prompts> prompts = nullptr,
                      QWidget* parent = nullptr);
  ~MainWindow() override;

  // The start-up sequence: a failing step shows its error and ends the sequence there;
  // the window stays usable. A data directory without a user table is first offered
  // to be set up (Prompts::first_run); when that is cancelled, the Utenti tab is shown,
  // saying what is missing, without an error box on top of the cancelled offer.
  void OnWindowCreate();
  void OnRestartClick();
  // SIGHUP: the restart, reading the user table and quillbox.ini again in between.
  void OnReload();
  void OnStopClick();
  // Ends the program: leaves the main event loop and the nested loop of every dialog
  // that is open, so that it ends also while a message box waits for an answer. A
  // dialog left this way answers as if cancelled, and dialogs opened afterwards return
  // at once; the caller of exec() must not start the event loop again once
  // Quitting() holds.
  void Quit();
  bool Quitting() const noexcept { return quitting_; }

  app::ApplicationCore& Core() noexcept { return *core_; }
  // Appends the status lines that wait; the notifier calls it as they come.
  void ShowStatusLines();
  // Shows whether the server runs: the Server tab's state, the stop button.
  void ShowServerState();
  ServerPage& Server() noexcept { return *server_page_; }

 private:
  void LayOut(QWidget* central);
  void AddTabKeys();
  // Runs a server action, showing its error in the standard error box.
  // `error_box` false: the error goes to the Utenti tab and the status log only.
  template <typename Action>
  void ShowingErrors(Action action, bool error_box = true);

  std::unique_ptr<Prompts> prompts_;
  app::StatusLog status_log_;
  std::unique_ptr<app::ApplicationCore> core_;
  QSocketNotifier* status_notifier_;
  QPushButton* restart_button_;
  QPushButton* stop_button_;
  QTabWidget* tabs_;
  ServerPage* server_page_;
  QPlainTextEdit* status_view_;
  UsersPage* users_page_;
  AboutPage* about_page_;
  bool quitting_ = false;
};

}  // namespace quillbox::ui
