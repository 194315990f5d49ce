/*
 * Tests the list of FTP connections at two levels. The first tests hand hand-made readings with
 * chosen times to a bare ConnectionsModel and compare its rows, cell texts and byte formatting
 * with fixed Italian strings. The window tests open the real window on a free local port, connect
 * FTP clients to the server it runs, click its buttons and read the widgets back. There the order
 * matters: table and port are written before the window opens, and the connection list is
 * refreshed by hand before it is checked.
 */
#include "ui/server_page.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include "ftp/tests/ftp_test_client.h"
#include "net/tcp.h"
#include "ui/connections_model.h"
#include "ui/tests/window_fixture.h"

namespace quillbox::ui {
namespace {

using testing::WindowTest;

// The client port is derived from the id, so a test can tell rows apart by port: id 3 gives 40003.
// Ids must stay at or below 25535 for the sum to fit 16 bits.
ftp::ConnectionInfo Connection(uint64_t id, std::string user = {}, std::string file = {},
                               int64_t bytes = 0) {
  ftp::ConnectionInfo info;
  info.id = id;
  info.client_port = static_cast<uint16_t>(40000 + id);
  info.user = std::move(user);
  info.file = std::move(file);
  info.bytes_moved = bytes;
  return info;
}

// Reads the display role; a cell without a value also comes out as an empty string.
QString Cell(const ConnectionsModel& model, int row, int column) {
  return model.data(model.index(row, column)).toString();
}

// Readings come and go as connections do; a row keeps its place while its
// connection lasts, so that a selection stays on it.
TEST(ConnectionsModelTest, RowsFollowTheReadings) {
  ConnectionsModel model;
  // Watches the model's signals during each Update and aborts the test at the first inconsistency.
  // Declared after the model, it is destroyed before it.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  const auto start = std::chrono::steady_clock::now();
  // The readings arrive as 3, 1 but the rows are expected in ascending id. Passing the time in
  // keeps the rate below independent of the machine's speed.
  model.Update({Connection(3), Connection(1, "anna")}, start);
  ASSERT_EQ(2, model.rowCount());
  EXPECT_EQ(1u, model.IdAt(0));
  EXPECT_EQ("anna", Cell(model, 0, ConnectionsModel::User));
  EXPECT_EQ("—", Cell(model, 1, ConnectionsModel::User));
  EXPECT_EQ("40003", Cell(model, 1, ConnectionsModel::ClientPort));

  ftp::ConnectionInfo transfer = Connection(3, "bruno", "/video.mkv", 3 * 1024 * 1024);
  transfer.transfer_since = start;
  // 3 * 1024 * 1024 bytes over the two seconds since the transfer began make 1,5 MB/s. Connections
  // 1 and 5 have no transfer.
  model.Update({transfer, Connection(5), Connection(1, "anna")}, start + std::chrono::seconds(2));
  ASSERT_EQ(3, model.rowCount());
  EXPECT_EQ((std::vector<uint64_t>{1, 3, 5}),
            (std::vector<uint64_t>{model.IdAt(0), model.IdAt(1), model.IdAt(2)}));
  EXPECT_EQ("/video.mkv", Cell(model, 1, ConnectionsModel::File));
  EXPECT_EQ("/video.mkv", model.data(model.index(1, ConnectionsModel::File), Qt::ToolTipRole));
  EXPECT_EQ("3,0 MB", Cell(model, 1, ConnectionsModel::Bytes));
  EXPECT_EQ("1,5 MB/s", Cell(model, 1, ConnectionsModel::Rate));
  EXPECT_EQ("", Cell(model, 0, ConnectionsModel::Rate));

  model.Update({Connection(5), Connection(7)});
  EXPECT_EQ((std::vector<uint64_t>{5, 7}), (std::vector<uint64_t>{model.IdAt(0), model.IdAt(1)}));
  // Row 2 is past the end, for which the id is 0.
  EXPECT_EQ(0u, model.IdAt(2));
  model.Update({});
  EXPECT_EQ(0, model.rowCount());
}

TEST(ConnectionsModelTest, ByteCounts) {
  struct Case {
    int64_t bytes;
    const char* text;
  };
  // The unit changes at 1024: 1023 stays in bytes, while 1536 / 1024 gives 1,5 KB. The decimal is
  // dropped by 150 KB. The int64_t is needed because 5 << 40 overflows an int.
  for (const Case& c : {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1536, "1,5 KB"},
                        Case{150 * 1024, "150 KB"}, Case{int64_t{5} << 40, "5,0 TB"}}) {
    EXPECT_EQ(c.text, ByteText(c.bytes)) << c.bytes;
  }
}

// Port 0 lets the system choose. The temporary listener is destroyed on return, leaving the number
// for the server to bind.
uint16_t FreePort() { return net::TcpListener("127.0.0.1", 0, 1).Port(); }

// The Server tab says whether the server runs, lists who is connected and
// ends the connection chosen; the status log says who went.
TEST_F(WindowTest, ServerTabShowsTheStateAndEndsAConnection) {
  CreateTable({{"alice", "secret"}});
  const uint16_t port = FreePort();
  WritePort(port);
  MainWindow& window = Open();
  auto* state = Find<QLabel>("server_state");
  EXPECT_EQ(QString("In ascolto su 127.0.0.1:%1").arg(port), state->text());
  EXPECT_TRUE(Find<QPushButton>("stop_button")->isEnabled());

  ftp::testing::FtpTestClient alice(port);
  alice.ReadLine();
  alice.Command("USER alice");
  ASSERT_EQ("230 User logged in, proceed.", alice.Command("PASS secret"));
  ftp::testing::FtpTestClient stranger(port);
  // Waiting for the greeting makes sure the server has taken this connection before the list is
  // refreshed. It never logs in, so its row is recognised by its port.
  stranger.ReadLine();
  window.Server().RefreshConnections();
  auto* view = Find<QTableView>("connections_view");
  ASSERT_EQ(2, view->model()->rowCount());
  EXPECT_EQ("alice", view->model()->index(0, ConnectionsModel::User).data().toString());
  EXPECT_EQ(QString::number(stranger.LocalPort()),
            view->model()->index(1, ConnectionsModel::ClientPort).data().toString());

  auto* disconnect = Find<QPushButton>("disconnect_button");
  EXPECT_FALSE(disconnect->isEnabled());
  view->selectRow(0);
  ASSERT_TRUE(disconnect->isEnabled());
  QTest::mouseClick(disconnect, Qt::LeftButton);
  EXPECT_EQ("421 Service not available, closing control connection.", alice.ReadLine());
  EXPECT_TRUE(alice.WaitClosed());
  // The server drops the connection in its own time, so this polls for up to 100 waits of 20 ms,
  // about two seconds.
  for (int i = 0; i < 100 && view->model()->rowCount() != 1; ++i) {
    QTest::qWait(20);
    window.Server().RefreshConnections();
  }
  EXPECT_EQ(1, view->model()->rowCount());
  // The selected row is gone, and the selection with it.
  EXPECT_FALSE(disconnect->isEnabled());
  window.ShowStatusLines();
  EXPECT_TRUE(
      Find<QPlainTextEdit>("status_view")->toPlainText().contains("Disconnesso utente: alice"));

  // The Informazioni tab says where the data lies and which port is served.
  const QString data_dir = QString::fromStdString(std::filesystem::absolute(DataDir()).string());
  EXPECT_EQ(data_dir, Find<QLabel>("data_dir_label")->text());
  EXPECT_EQ(data_dir + "/quillbox.ini", Find<QLabel>("config_file_label")->text());
  EXPECT_EQ(QString("%1 (in ascolto su 127.0.0.1)").arg(port), Find<QLabel>("port_label")->text());

  QTest::mouseClick(Find<QPushButton>("stop_button"), Qt::LeftButton);
  EXPECT_EQ(QString("%1 (server fermo)").arg(port), Find<QLabel>("port_label")->text());
  EXPECT_EQ("Fermo", state->text());
  EXPECT_FALSE(Find<QPushButton>("stop_button")->isEnabled());
  // The stranger was still connected: stopping the server empties the list without another
  // refresh.
  EXPECT_EQ(0, view->model()->rowCount());
}

// Without a viewer for it on the desktop, the traffic log opens read-only in
// the window, with a filter.
TEST_F(WindowTest, TrafficLogOpensInAViewerOrInAFilteredView) {
  CreateTable({{"alice", "secret"}});
  const uint16_t port = FreePort();
  WritePort(port);
  Open();
  {
    ftp::testing::FtpTestClient client(port);
    client.ReadLine();
    client.Command("USER alice");
    client.Command("PASS secret");
    client.Command("QUIT");
  }
  prompts_.has_file_viewer = true;
  QTest::mouseClick(Find<QPushButton>("traffic_log_button"), Qt::LeftButton);
  ASSERT_EQ(1, prompts_.files_opened.size());
  EXPECT_TRUE(prompts_.files_opened.front().endsWith("/quillbox.log"));
  EXPECT_EQ(nullptr, window_->findChild<QDialog*>("traffic_log_dialog"));

  prompts_.has_file_viewer = false;
  QTest::mouseClick(Find<QPushButton>("traffic_log_button"), Qt::LeftButton);
  auto* log_view = Find<QPlainTextEdit>("traffic_log_view");
  ASSERT_NE(nullptr, log_view);
  EXPECT_TRUE(log_view->toPlainText().contains("USER alice"));
  EXPECT_FALSE(log_view->toPlainText().contains("secret"));
  Find<QLineEdit>("traffic_log_filter")->setText("user ALICE");
  const QStringList shown = log_view->toPlainText().split('\n', Qt::SkipEmptyParts);
  // Without this an empty result would pass the loop below unchecked.
  ASSERT_FALSE(shown.isEmpty());
  for (const QString& line : shown) EXPECT_TRUE(line.contains("USER alice")) << line.toStdString();
}

}  // namespace
}  // namespace quillbox::ui
