#pragma once

#include <filesystem>
#include <memory>

#include <QMainWindow>

#include "app/application_core.h"
#include "app/status_log.h"
#include "ui/prompts.h"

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
  static constexpr int kStatusViewLines = 10000;

  // `data_dir` holds quillbox.ini and the user table. `prompts` replaces the standard
  // dialogs (tests); by default the window uses the toolkit's own.
  explicit MainWindow(std::filesystem::path data_dir, std::unique_ptr<Prompts> prompts = nullptr,
                      QWidget* parent = nullptr);
  ~MainWindow() override;

  // The start-up sequence: a failing step shows its error and ends the sequence there;
  // the window stays usable.
  void OnWindowCreate();
  void OnRestartClick();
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

 private:
  void LayOut(QWidget* central);
  void AddTabKeys();
  // Runs a server action, showing its error in the standard error box.
  template <typename Action>
  void ShowingErrors(Action action);

  std::unique_ptr<Prompts> prompts_;
  app::StatusLog status_log_;
  std::unique_ptr<app::ApplicationCore> core_;
  QSocketNotifier* status_notifier_;
  QPushButton* restart_button_;
  QPushButton* stop_button_;
  QTabWidget* tabs_;
  QPlainTextEdit* status_view_;
  UsersPage* users_page_;
  AboutPage* about_page_;
  bool quitting_ = false;
};

}  // namespace quillbox::ui
