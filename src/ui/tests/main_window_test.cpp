#include "ui/main_window.h"

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QAccessible>
#include <QCheckBox>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTextBlock>

#include "ftp/tests/ftp_test_client.h"
#include "net/tcp.h"
#include "ui/about_page.h"
#include "ui/tests/window_fixture.h"

namespace quillbox::ui {
namespace {

using testing::WindowTest;

uint16_t FreePort() { return net::TcpListener("127.0.0.1", 0, 1).Port(); }

QStringList StatusLines(MainWindow& window) {
  window.ShowStatusLines();
  auto* view = window.findChild<QPlainTextEdit*>("status_view");
  return view->toPlainText().split('\n', Qt::SkipEmptyParts);
}

// The message of a status line, without its time stamp.
QString Message(const QString& line) { return line.section(" - ", 1); }

// A caption as a person reads it: without the "&" that marks its access key.
QString Read(const QString& caption) {
  QString read = caption;
  return read.replace(QRegularExpression("&(.)"), "\\1");
}

TEST_F(WindowTest, CaptionsTextsAndDesignLayout) {
  CreateTable({{"alice", "secret"}});
  WritePort(FreePort());
  MainWindow& window = Open();
  EXPECT_EQ("merrow Quillbox", window.windowTitle());
  EXPECT_FALSE(window.windowIcon().isNull());
  // The design's size, or wider where this font needs more room (the rights' captions).
  const QSize size = window.centralWidget()->size();
  EXPECT_EQ(QSize(410, 391).expandedTo(window.minimumSizeHint()), size);

  // Both buttons keep to the top right corner, 13 pixels apart, 8 from the edge; a
  // font wider than the design's widens them, never past the gap before a neighbour.
  struct Button {
    const char* name;
    const char* caption;
    QSize design;
  };
  int right = size.width() - 8;
  for (const Button& b : {Button{"stop_button", "Ferma server", {75, 25}},
                          Button{"restart_button", "Avvia/Riavvia server", {131, 25}}}) {
    SCOPED_TRACE(b.name);
    auto* button = Find<QPushButton>(b.name);
    EXPECT_EQ(b.caption, Read(button->text()));
    const QRect geometry = button->geometry();
    EXPECT_EQ(QPoint(right - 1, 8), geometry.topRight());
    EXPECT_EQ(b.design.height(), geometry.height());
    EXPECT_LE(b.design.width(), geometry.width());
    right = geometry.left() - 13;
  }
  auto* tabs = Find<QTabWidget>("tabs");
  EXPECT_EQ(QRect(0, 48, size.width(), size.height() - 48), tabs->geometry());
  ASSERT_EQ(3, tabs->count());
  EXPECT_EQ("Server", Read(tabs->tabText(0)));
  EXPECT_EQ("Utenti", Read(tabs->tabText(1)));
  EXPECT_EQ("Informazioni", Read(tabs->tabText(2)));
  EXPECT_EQ(0, tabs->currentIndex());

  // The buttons keep to the top right corner; the tabs grow with the window.
  const QRect restart = Find<QPushButton>("restart_button")->geometry();
  window.resize(window.width() + 100, window.height() + 50);
  QCoreApplication::processEvents();
  EXPECT_EQ(restart.translated(100, 0), Find<QPushButton>("restart_button")->geometry());
  EXPECT_EQ(QRect(0, 48, size.width() + 100, size.height() + 50 - 48), tabs->geometry());

  EXPECT_EQ("Dati utente", Find<QGroupBox>("user_group")->title());
  EXPECT_EQ("Diritti di accesso", Find<QGroupBox>("rights_group")->title());
  EXPECT_EQ("Applica", Read(Find<QPushButton>("apply_button")->text()));
  struct Box {
    const char* name;
    const char* caption;
  };
  tabs->setCurrentIndex(1);
  QCoreApplication::processEvents();
  for (const Box& b : {Box{"candeldir_box", "Elimina cartella"},
                       {"candelfile_box", "Elimina file"},
                       {"cancreadir_box", "Crea cartella"},
                       {"canchgdir_box", "Cambio cartella"},
                       {"canupload_box", "Upload"},
                       {"candownl_box", "Download"}}) {
    SCOPED_TRACE(b.name);
    auto* box = Find<QCheckBox>(b.name);
    EXPECT_EQ(b.caption, Read(box->text()));
    // The whole caption shows, in the window's own font.
    EXPECT_LE(box->sizeHint().width(), box->width());
    EXPECT_EQ(window.font(), box->font());
  }
  // Two rows of three.
  EXPECT_EQ(Find<QCheckBox>("candeldir_box")->y(), Find<QCheckBox>("cancreadir_box")->y());
  EXPECT_EQ(Find<QCheckBox>("candeldir_box")->x(), Find<QCheckBox>("canchgdir_box")->x());
  EXPECT_LT(Find<QCheckBox>("candeldir_box")->y(), Find<QCheckBox>("canchgdir_box")->y());

  tabs->setCurrentIndex(2);
  QCoreApplication::processEvents();
  EXPECT_EQ("merrow Quillbox", Find<QLabel>("product_label")->text());
  EXPECT_TRUE(Find<QLabel>("product_label")->font().bold());
  EXPECT_EQ("Vers. 0.1", Find<QLabel>("version_label")->text());
  // The about page as designed at 96 dpi: picture, name and version, links below.
  EXPECT_EQ(QRect(24, 24, 29, 31), Find<QWidget>("logo_image")->geometry());
  EXPECT_EQ(QPoint(72, 40), Find<QLabel>("product_label")->pos());
  EXPECT_EQ(QPoint(76, 64), Find<QLabel>("version_label")->pos());
  EXPECT_EQ(QPoint(8, 120), Find<QLabel>("first_link_label")->pos());
  for (const char* name : {"first_link_label", "second_link_label"}) {
    SCOPED_TRACE(name);
    auto* link = Find<QLabel>(name);
    EXPECT_EQ(Qt::PointingHandCursor, link->cursor().shape());
    EXPECT_EQ(QColor(0, 128, 192), link->palette().color(QPalette::WindowText));
    EXPECT_EQ(link->y(), Find<QLabel>("first_link_label")->y());
  }
  EXPECT_LE(144, Find<QLabel>("second_link_label")->x());
  EXPECT_LT(Find<QLabel>("first_link_label")->geometry().right(),
            Find<QLabel>("second_link_label")->x());
}

// A caption the design width cuts short is unreadable: each push button has room for
// its whole caption in the window's own font.
TEST_F(WindowTest, ButtonCaptionsFitTheirButtons) {
  CreateTable({{"alice", "secret"}});
  Open();
  Find<QTabWidget>("tabs")->setCurrentIndex(1);
  QCoreApplication::processEvents();
  for (const char* name :
       {"restart_button", "stop_button", "apply_button", "new_user_button", "delete_user_button"}) {
    SCOPED_TRACE(name);
    auto* button = Find<QPushButton>(name);
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    const QRect room =
        button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    EXPECT_LE(button->fontMetrics().size(Qt::TextShowMnemonic, button->text()).width(),
              room.width());
  }
}

// What a screen reader says for a widget: the name the toolkit works out, from the
// widget's own accessible name, its caption or the label that points at it.
QString AccessibleName(QWidget* widget) {
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
  return accessible != nullptr ? accessible->text(QAccessible::Name) : QString();
}

// Each control is heard by the caption a person reads beside it. The group of rights
// and the caption-less home-directory button used to be heard as the group around
// them, "Dati utente".
TEST_F(WindowTest, ControlsAreNamedByTheirCaptions) {
  CreateTable({{"alice", "secret"}});
  WritePort(FreePort());
  Open();
  struct Control {
    const char* name;
    const char* heard;
  };
  for (const Control& c : {Control{"restart_button", "Avvia/Riavvia server"},
                           {"stop_button", "Ferma server"},
                           {"status_view", "Server"},
                           {"user_grid", "Utenti"},
                           {"user_group", "Dati utente"},
                           {"id_edit", "ID"},
                           {"username_edit", "Utente"},
                           {"password_edit", "Password"},
                           {"name_edit", "Nome completo"},
                           {"home_dir_edit", "Cartella home personale"},
                           {"home_dir_button", "Scegli cartella home"},
                           {"rights_group", "Diritti di accesso"},
                           {"candeldir_box", "Elimina cartella"},
                           {"candelfile_box", "Elimina file"},
                           {"cancreadir_box", "Crea cartella"},
                           {"canchgdir_box", "Cambio cartella"},
                           {"canupload_box", "Upload"},
                           {"candownl_box", "Download"},
                           {"apply_button", "Applica"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.heard, AccessibleName(Find<QWidget>(c.name)).toStdString());
  }
  EXPECT_EQ("Scegli cartella home", Find<QPushButton>("home_dir_button")->toolTip());

  // The grid's column headers are heard as they read: the field names. (Its children,
  // unlike the header cells a cell hands out, stay owned by the toolkit.)
  auto* grid = Find<QTableView>("user_grid");
  QAccessibleInterface* table = QAccessible::queryAccessibleInterface(grid);
  ASSERT_NE(nullptr, table);
  QStringList heard;
  for (int i = 0; i < table->childCount(); ++i) {
    QAccessibleInterface* child = table->child(i);
    if (child != nullptr && child->role() == QAccessible::ColumnHeader) {
      heard << child->text(QAccessible::Name);
    }
  }
  QStringList shown;
  for (int column = 0; column < grid->model()->columnCount(); ++column) {
    shown << grid->model()->headerData(column, Qt::Horizontal).toString();
  }
  EXPECT_FALSE(shown.isEmpty());
  EXPECT_FALSE(shown.contains(QString()));
  EXPECT_EQ(shown.join(' ').toStdString(), heard.join(' ').toStdString());
}

// The status log is the program's to write: typing, pasting or deleting changes
// nothing, while its lines can still be selected and copied, with the keyboard too.
TEST_F(WindowTest, StatusViewIsReadOnlyButCopyable) {
  CreateTable({});
  WritePort(FreePort());
  MainWindow& window = Open();
  auto* view = Find<QPlainTextEdit>("status_view");
  window.ShowStatusLines();
  const std::string shown = view->toPlainText().toStdString();
  ASSERT_NE("", shown);
  EXPECT_TRUE(view->isReadOnly());
  // Read-only, it would otherwise keep Tab and a keyboard user inside it.
  EXPECT_TRUE(view->tabChangesFocus());

  view->setFocus();
  QApplication::clipboard()->setText("pasted");
  QTest::keyClicks(view, "typed");
  QTest::keyClick(view, Qt::Key_Return);
  QTest::keyClick(view, Qt::Key_V, Qt::ControlModifier);
  QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(view, Qt::Key_Delete);
  QTest::keyClick(view, Qt::Key_Backspace);
  EXPECT_EQ(shown, view->toPlainText().toStdString());

  // The caret moves with the keys, so part of the log can be picked out.
  QTest::keyClick(view, Qt::Key_Home, Qt::ControlModifier);
  QTest::keyClick(view, Qt::Key_Down);
  QTest::keyClick(view, Qt::Key_End, Qt::ShiftModifier);
  QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(view->document()->findBlockByNumber(1).text().toStdString(),
            QApplication::clipboard()->text().toStdString());
  QTest::keyClick(view, Qt::Key_A, Qt::ControlModifier);
  QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(shown, QApplication::clipboard()->text().toStdString());
}

TEST_F(WindowTest, LinksOpenTheirAddresses) {
  CreateTable({});
  WritePort(FreePort());
  Open();
  Find<QTabWidget>("tabs")->setCurrentIndex(2);
  QTest::mouseClick(Find<QLabel>("first_link_label"), Qt::LeftButton);
  QTest::mouseClick(Find<QLabel>("second_link_label"), Qt::LeftButton);
  ASSERT_EQ(2u, prompts_.opened.size());
  EXPECT_EQ(QUrl(AboutPage::kHomePage), prompts_.opened[0]);
  EXPECT_EQ(QUrl(AboutPage::kDocumentation), prompts_.opened[1]);
}

TEST_F(WindowTest, KeyboardOrderOfTheUserFields) {
  CreateTable({{"alice", "secret"}});
  WritePort(FreePort());
  Open();
  const QStringList expected = {
      "id_edit",         "username_edit", "password_edit", "name_edit",     "home_dir_edit",
      "home_dir_button", "candeldir_box", "canchgdir_box", "canupload_box", "candelfile_box",
      "cancreadir_box",  "candownl_box",  "apply_button"};
  QStringList order;
  QWidget* widget = Find<QLineEdit>("id_edit");
  while (order.size() < expected.size()) {
    if ((widget->focusPolicy() & Qt::TabFocus) != 0) order << widget->objectName();
    widget = widget->nextInFocusChain();
  }
  EXPECT_EQ(expected, order);
}

TEST_F(WindowTest, StartUpLeavesItsSixStatusLines) {
  CreateTable({});
  const uint16_t port = FreePort();
  WritePort(port);
  MainWindow& window = Open();
  QStringList messages;
  for (const QString& line : StatusLines(window)) messages << Message(line);
  EXPECT_EQ((QStringList{"Carico informazioni utenti", "Carico configurazione", "Avvio server...",
                         "Arresto server...", "Avvio server...",
                         QString("Server attivo sulla porta %1").arg(port)}),
            messages);
  EXPECT_TRUE(prompts_.errors.isEmpty()) << prompts_.errors.join('\n').toStdString();
}

// Without its user table the window still opens: it says in Italian what is missing
// and how to make it, starts no server and refuses every edit with the reason. Once
// the table is there, the restart button reads it and the settings, then starts.
TEST_F(WindowTest, MissingTableShowsTheErrorAndRefusesEdits) {
  const uint16_t port = FreePort();
  WritePort(port);
  MainWindow& window = Open();
  ASSERT_EQ(1, prompts_.errors.size());
  EXPECT_TRUE(prompts_.errors[0].contains("La tabella utenti non esiste"))
      << prompts_.errors[0].toStdString();
  EXPECT_TRUE(prompts_.errors[0].contains("quillbox-users --dir"))
      << prompts_.errors[0].toStdString();
  EXPECT_FALSE(window.Core().ServerActive());
  const QStringList lines = StatusLines(window);
  ASSERT_EQ(1, lines.size());
  EXPECT_EQ("Carico informazioni utenti", Message(lines[0]));

  auto* reason = Find<QLabel>("table_error_label");
  EXPECT_FALSE(reason->isHidden());
  EXPECT_TRUE(reason->text().contains("La tabella utenti non esiste"))
      << reason->text().toStdString();
  EXPECT_FALSE(Find<QGroupBox>("user_group")->isEnabled());
  prompts_.errors.clear();
  QTest::keyClick(Find<QWidget>("user_grid"), Qt::Key_Insert);
  ASSERT_EQ(1, prompts_.errors.size());
  EXPECT_TRUE(prompts_.errors[0].contains("non è disponibile")) << prompts_.errors[0].toStdString();
  // Stopping the server changes nothing of that: the reason stays shown.
  QTest::mouseClick(Find<QPushButton>("stop_button"), Qt::LeftButton);
  EXPECT_TRUE(reason->text().contains("La tabella utenti non esiste"))
      << reason->text().toStdString();

  prompts_.errors.clear();
  CreateTable({{"alice", "pw"}});
  QTest::mouseClick(Find<QPushButton>("restart_button"), Qt::LeftButton);
  EXPECT_TRUE(prompts_.errors.isEmpty()) << prompts_.errors.join('\n').toStdString();
  EXPECT_TRUE(window.Core().ServerActive());
  EXPECT_EQ(QString("Server attivo sulla porta %1").arg(port), Message(StatusLines(window).last()));
  EXPECT_TRUE(reason->isHidden());
  EXPECT_TRUE(Find<QGroupBox>("user_group")->isEnabled());
  EXPECT_EQ("alice", Find<QLineEdit>("username_edit")->text());
}

// The addresses this process listens on, as "a.b.c.d:port", from the kernel's table.
std::set<std::string> OwnListeners() {
  std::set<std::string> inodes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.rfind("socket:[", 0) == 0)
      inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::string> listening;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state != "0A" || inodes.count(inode) == 0) continue;
    const uint32_t address = std::stoul(local.substr(0, 8), nullptr, 16);
    const unsigned port = std::stoul(local.substr(9), nullptr, 16);
    listening.insert(std::to_string(address & 0xFF) + "." + std::to_string((address >> 8) & 0xFF) +
                     "." + std::to_string((address >> 16) & 0xFF) + "." +
                     std::to_string(address >> 24) + ":" + std::to_string(port));
  }
  return listening;
}

// A damaged table is refused as the headless server refuses it: the error names the
// damage, the Utenti tab shows the reason and takes no edit, and no server starts,
// not even from the restart button, which reads the table again. Once the table is
// whole again, the restart listens on 127.0.0.1 and the configured port only.
// A first run: the window offers to set up the data directory, which the real set-up
// makes; the server then starts on it with no error shown, the settings already there
// kept.
TEST_F(WindowTest, FirstRunOfferSetsUpAndStartsTheServer) {
  const uint16_t port = FreePort();
  WritePort(port);
  std::filesystem::create_directories(HomeOf("anna"));
  prompts_.offers_first_run = true;
  prompts_.first_user = app::FirstUser{"anna", "segreta", HomeOf("anna").string()};
  MainWindow& window = Open();
  EXPECT_EQ(std::vector<std::filesystem::path>{DataDir()}, prompts_.first_run_offers);
  EXPECT_TRUE(prompts_.errors.isEmpty()) << prompts_.errors.join('\n').toStdString();
  EXPECT_TRUE(window.Core().ServerActive());
  EXPECT_EQ(QString("Server attivo sulla porta %1").arg(port), Message(StatusLines(window).back()));
  EXPECT_TRUE(Find<QLabel>("table_error_label")->isHidden());
  EXPECT_EQ(HomeOf("anna").string(), Stored("anna", app::kHomeDirField));
  // The second start finds the table: no offer.
  window_.reset();
  Open();
  EXPECT_EQ(1u, prompts_.first_run_offers.size());
}

// Cancelling the offer leaves the data directory as it was and the window usable: the
// Utenti tab says what is missing, with no error box over the cancelled offer.
TEST_F(WindowTest, DeclinedFirstRunLeavesNothingAndShowsTheReason) {
  WritePort(FreePort());
  prompts_.offers_first_run = true;
  MainWindow& window = Open();
  EXPECT_EQ(1u, prompts_.first_run_offers.size());
  EXPECT_TRUE(prompts_.errors.isEmpty()) << prompts_.errors.join('\n').toStdString();
  EXPECT_FALSE(window.Core().ServerActive());
  auto* reason = Find<QLabel>("table_error_label");
  EXPECT_FALSE(reason->isHidden());
  EXPECT_TRUE(reason->text().contains("quillbox-users --dir")) << reason->text().toStdString();
  EXPECT_EQ(Find<QWidget>("users_page"), Find<QTabWidget>("tabs")->currentWidget());
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(DataDir())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(std::vector<std::string>{"quillbox.ini"}, left);
}

TEST_F(WindowTest, DamagedTableIsRefusedAndARestartNeverListensElsewhere) {
  const std::vector<testing::StoredUser> users = {
      {"alice", "pw"}, {"bob", "pw"}, {"carol", "pw"}, {"dave", "pw"}};
  CreateTable(users);
  const auto table_file = DataDir() / "quillboxuser.dbf";
  const std::string whole = test_support::ReadTextFile(table_file);
  const uint16_t port = FreePort();
  WritePort(port);
  for (const size_t size : {size_t{200}, size_t{700}, size_t{1700}}) {
    SCOPED_TRACE(size);
    ASSERT_LT(size, whole.size());
    test_support::WriteTextFile(table_file, whole.substr(0, size));
    prompts_.errors.clear();
    MainWindow& window = Open();
    ASSERT_EQ(1, prompts_.errors.size());
    EXPECT_TRUE(prompts_.errors[0].contains("danneggiat")) << prompts_.errors[0].toStdString();
    EXPECT_FALSE(window.Core().ServerActive());
    EXPECT_FALSE(Find<QLabel>("table_error_label")->isHidden());
    EXPECT_FALSE(Find<QGroupBox>("user_group")->isEnabled());
    EXPECT_EQ(0, Find<QTableView>("user_grid")->model()->rowCount());

    prompts_.errors.clear();
    QTest::mouseClick(Find<QPushButton>("restart_button"), Qt::LeftButton);
    EXPECT_EQ(1, prompts_.errors.size());
    EXPECT_FALSE(window.Core().ServerActive());
    EXPECT_EQ(std::set<std::string>{}, OwnListeners());
    EXPECT_FALSE(StatusLines(window).join('\n').contains("Server attivo"));
  }
  test_support::WriteTextFile(table_file, whole);
  prompts_.errors.clear();
  QTest::mouseClick(Find<QPushButton>("restart_button"), Qt::LeftButton);
  EXPECT_TRUE(prompts_.errors.isEmpty()) << prompts_.errors.join('\n').toStdString();
  EXPECT_EQ(std::set<std::string>{"127.0.0.1:" + std::to_string(port)}, OwnListeners());
  EXPECT_EQ(4, Find<QTableView>("user_grid")->model()->rowCount());
}

// A settings file that cannot be read, or a Porta that is no number, is not an error,
// but the status log says it was ignored and why.
TEST_F(WindowTest, IgnoredSettingsAreReported) {
  CreateTable({});
  std::filesystem::create_directory(DataDir() / "quillbox.ini");
  MainWindow& window = Open();
  EXPECT_TRUE(StatusLines(window).join('\n').contains(
      "File di configurazione quillbox.ini ignorato: è una cartella. Uso la porta 1699."))
      << StatusLines(window).join('\n').toStdString();
}

TEST_F(WindowTest, BindFailureFromTheRestartButtonIsShown) {
  CreateTable({});
  const uint16_t port = FreePort();
  WritePort(port);
  MainWindow& window = Open();
  ASSERT_TRUE(window.Core().ServerActive());
  window.OnStopClick();
  net::TcpListener taker("127.0.0.1", port, 1);
  QTest::mouseClick(Find<QPushButton>("restart_button"), Qt::LeftButton);
  ASSERT_EQ(1, prompts_.errors.size());
  EXPECT_TRUE(prompts_.errors[0].startsWith(QString("La porta %1 è già in uso").arg(port)))
      << prompts_.errors[0].toStdString();
  EXPECT_FALSE(window.Core().ServerActive());
  EXPECT_EQ("Avvio server...", Message(StatusLines(window).last()));
}

// A start-up whose bind fails shows the error; the window opens with the server off.
TEST_F(WindowTest, BindFailureAtStartUpIsShown) {
  CreateTable({});
  net::TcpListener taker("127.0.0.1", 0, 1);
  WritePort(taker.Port());
  MainWindow& window = Open();
  ASSERT_EQ(1, prompts_.errors.size());
  EXPECT_TRUE(prompts_.errors[0].startsWith(QString("La porta %1 è già in uso").arg(taker.Port())))
      << prompts_.errors[0].toStdString();
  EXPECT_TRUE(prompts_.errors[0].contains("Porta")) << prompts_.errors[0].toStdString();
  EXPECT_FALSE(window.Core().ServerActive());
  EXPECT_TRUE(Find<QGroupBox>("user_group")->isEnabled());
}

TEST_F(WindowTest, StopAndRestartWithClientsConnected) {
  CreateTable({});
  const uint16_t port = FreePort();
  WritePort(port);
  MainWindow& window = Open();
  std::vector<std::unique_ptr<ftp::testing::FtpTestClient>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<ftp::testing::FtpTestClient>(port));
    EXPECT_EQ("220 ZUNDAQuillbox ready.", clients.back()->ReadLine());
  }
  QTest::mouseClick(Find<QPushButton>("stop_button"), Qt::LeftButton);
  EXPECT_FALSE(window.Core().ServerActive());
  // Stopped, there is nothing to stop: the button says so.
  EXPECT_FALSE(Find<QPushButton>("stop_button")->isEnabled());
  QTest::mouseClick(Find<QPushButton>("stop_button"), Qt::LeftButton);
  for (auto& client : clients) {
    EXPECT_EQ("421 Service not available, closing control connection.", client->ReadLine());
    EXPECT_THROW(client->ReadLine(), std::exception);
  }
  EXPECT_THROW(ftp::testing::FtpTestClient{port}, std::exception);
  // The stop, and each client it sent away.
  const QStringList lines = StatusLines(window);
  const QStringList tail = lines.mid(lines.size() - 4);
  EXPECT_EQ("Arresto server...", Message(tail[0]));
  for (int i = 1; i < 4; ++i) {
    EXPECT_TRUE(Message(tail[i]).startsWith("Disconnesso client 127.0.0.1:"))
        << tail[i].toStdString();
  }

  clients.clear();
  QTest::mouseClick(Find<QPushButton>("restart_button"), Qt::LeftButton);
  ftp::testing::FtpTestClient before(port);
  EXPECT_EQ("220 ZUNDAQuillbox ready.", before.ReadLine());
  // A restart drops whoever is connected and serves new clients.
  QTest::mouseClick(Find<QPushButton>("restart_button"), Qt::LeftButton);
  EXPECT_EQ("421 Service not available, closing control connection.", before.ReadLine());
  EXPECT_THROW(before.ReadLine(), std::exception);
  ftp::testing::FtpTestClient after(port);
  EXPECT_EQ("220 ZUNDAQuillbox ready.", after.ReadLine());
  EXPECT_EQ(QString("Server attivo sulla porta %1").arg(port), Message(StatusLines(window).last()));
  EXPECT_TRUE(prompts_.errors.isEmpty());
}

// Lines from many threads all arrive, each thread's in its own order; past its cap
// the view keeps the newest lines.
TEST_F(WindowTest, StatusLinesFromManyThreads) {
  CreateTable({});
  WritePort(FreePort());
  MainWindow& window = Open();
  auto* view = Find<QPlainTextEdit>("status_view");
  view->clear();
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  static_assert(kThreads * kLines < MainWindow::kStatusViewLines);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&window, t] {
        for (int i = 0; i < kLines; ++i) {
          window.Core().AddStatusLine("t" + std::to_string(t) + " " + std::to_string(i));
        }
      });
    }
  }
  QTRY_COMPARE_WITH_TIMEOUT(view->blockCount(), kThreads * kLines, 10000);
  std::vector<int> last(kThreads, -1);
  for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next()) {
    const QStringList words = Message(block.text()).split(' ');
    ASSERT_EQ(2, words.size()) << block.text().toStdString();
    const int thread = words[0].mid(1).toInt();
    EXPECT_EQ(last[thread] + 1, words[1].toInt()) << "thread " << thread;
    last[thread] = words[1].toInt();
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(kLines - 1, last[t]) << "thread " << t;

  for (int i = 0; i < MainWindow::kStatusViewLines; ++i) {
    window.Core().AddStatusLine("more " + std::to_string(i));
  }
  QTRY_VERIFY_WITH_TIMEOUT(view->document()->lastBlock().text().endsWith(
                               QString("more %1").arg(MainWindow::kStatusViewLines - 1)),
                           10000);
  EXPECT_EQ(MainWindow::kStatusViewLines, view->blockCount());
  EXPECT_EQ("more 0", Message(view->document()->firstBlock().text()));
}

// Qt's own dialogs speak Italian as the rest of the window does.
TEST(QtTextsTest, MessageBoxesAndTheFolderChooserAreItalian) {
  QMessageBox question(QMessageBox::Question, "merrow Quillbox", "?",
                       QMessageBox::Yes | QMessageBox::No);
  EXPECT_EQ("&Sì", question.button(QMessageBox::Yes)->text());
  EXPECT_EQ("&No", question.button(QMessageBox::No)->text());
  QFileDialog chooser;
  chooser.setOption(QFileDialog::DontUseNativeDialog);
  chooser.setFileMode(QFileDialog::Directory);
  auto* buttons = chooser.findChild<QDialogButtonBox*>();
  ASSERT_NE(nullptr, buttons);
  EXPECT_EQ("Annulla", buttons->button(QDialogButtonBox::Cancel)->text());
  QStringList captions;
  for (const QLabel* label : chooser.findChildren<QLabel*>()) captions << label->text();
  EXPECT_TRUE(captions.contains("Cerca in:")) << captions.join('|').toStdString();
}

}  // namespace
}  // namespace quillbox::ui
