#pragma once

#include <QWidget>

#include "app/application_core.h"
#include "ui/prompts.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTableView;
class QTimer;

namespace quillbox::ui {

class ConnectionsModel;

// The "Server" tab: whether the server runs and where, the status log, and
// the connections now open, refreshed about once a second, with a button that
// ends the selected one and one that opens the traffic log. `core` and
// `prompts` must outlive the page.
class ServerPage : public QWidget {
  Q_OBJECT

 public:
  ServerPage(app::ApplicationCore& core, const Prompts& prompts, QWidget* parent = nullptr);

  QPlainTextEdit* StatusView() const noexcept { return status_view_; }
  ConnectionsModel& Connections() const noexcept { return *connections_; }
  // Shows whether the server runs: after a start or a stop.
  void ShowServerState();
  // Takes a fresh reading of the connections (the timer does it every second).
  void RefreshConnections();

  // The lines the status view keeps.
  static constexpr int kStatusViewLines = 10000;

 private:
  void OnDisconnectClick();
  void OnTrafficLogClick();
  void UpdateDisconnectButton();

  app::ApplicationCore& core_;
  const Prompts& prompts_;
  QLabel* state_label_ = nullptr;
  QPlainTextEdit* status_view_ = nullptr;
  ConnectionsModel* connections_ = nullptr;
  QTableView* connections_view_ = nullptr;
  QPushButton* disconnect_button_ = nullptr;
  QPushButton* traffic_log_button_ = nullptr;
  QTimer* refresh_timer_ = nullptr;
  bool selection_ending_ = false;  // the selected row is being removed
};

}  // namespace quillbox::ui
