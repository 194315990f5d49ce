#include "ui/main_window.h"

#include <exception>
#include <filesystem>

#include <QBoxLayout>
#include <QCoreApplication>
#include <QKeySequence>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QSocketNotifier>
#include <QTabWidget>

#include "app/config.h"
#include "app/error_messages.h"
#include "app/first_setup.h"
#include "app/user_table_schema.h"
#include "ui/about_page.h"
#include "ui/quillbox_icon.h"
#include "ui/server_page.h"
#include "ui/sized_button.h"
#include "ui/users_page.h"

namespace quillbox::ui {

namespace {

// The design size of the window's client area, of the strip above the tabs and of
// its two buttons, in pixels at 96 dpi.
constexpr QSize kDesignSize(410, 391);
constexpr int kStripHeight = 48;
constexpr int kStripTop = 8;
constexpr int kStripRight = 8;
constexpr int kButtonGap = 13;
constexpr QSize kRestartSize(131, 25);
constexpr QSize kStopSize(75, 25);

}  // namespace

MainWindow::MainWindow(std::filesystem::path data_dir, std::unique_ptr<Prompts> prompts,
                       QWidget* parent)
    : QMainWindow(parent),
      prompts_(prompts ? std::move(prompts) : std::make_unique<Prompts>(Prompts::Standard(this))),
      core_(std::make_unique<app::ApplicationCore>(std::move(data_dir), status_log_)) {
  setWindowTitle(QStringLiteral("merrow Quillbox"));
  setWindowIcon(QuillboxIcon());
  auto* central = new QWidget(this);
  setCentralWidget(central);

  restart_button_ = new SizedButton(tr("Avvia/Ria&vvia server"), kRestartSize, central);
  restart_button_->setObjectName(QStringLiteral("restart_button"));
  stop_button_ = new SizedButton(tr("&Ferma server"), kStopSize, central);
  stop_button_->setObjectName(QStringLiteral("stop_button"));
  tabs_ = new QTabWidget(central);
  tabs_->setObjectName(QStringLiteral("tabs"));
  LayOut(central);

  server_page_ = new ServerPage(*core_, *prompts_);
  server_page_->setObjectName(QStringLiteral("server_page"));
  status_view_ = server_page_->StatusView();
  tabs_->addTab(server_page_, tr("&Server"));
  users_page_ = new UsersPage(core_->Users(), *prompts_);
  users_page_->setObjectName(QStringLiteral("users_page"));
  tabs_->addTab(users_page_, tr("&Utenti"));
  about_page_ = new AboutPage(*prompts_);
  about_page_->setObjectName(QStringLiteral("about_page"));
  tabs_->addTab(about_page_, tr("Informa&zioni"));
  tabs_->setCurrentIndex(0);

  connect(restart_button_, &QPushButton::clicked, this, &MainWindow::OnRestartClick);
  connect(stop_button_, &QPushButton::clicked, this, &MainWindow::OnStopClick);
  // Connection threads queue their lines and go on; the UI thread takes them here.
  status_notifier_ = new QSocketNotifier(status_log_.NotifyFd(), QSocketNotifier::Read, this);
  connect(status_notifier_, &QSocketNotifier::activated, this, &MainWindow::ShowStatusLines);
  AddTabKeys();
  // The design's size, or the size the content needs in a larger font.
  resize(kDesignSize.expandedTo(minimumSizeHint()));
}

MainWindow::~MainWindow() {
  // The server goes first: its threads may still be adding status lines.
  core_.reset();
}

void MainWindow::LayOut(QWidget* central) {
  // The buttons keep to the top right corner; the tabs take the rest and grow with
  // the window. The window's least size is what its content needs.
  auto* strip = new QHBoxLayout;
  const int below = kStripHeight - kStripTop - kRestartSize.height();
  strip->setContentsMargins(kStripRight, kStripTop, kStripRight, below);
  strip->setSpacing(kButtonGap);
  strip->addStretch(1);
  strip->addWidget(restart_button_);
  strip->addWidget(stop_button_);
  auto* window = new QVBoxLayout(central);
  window->setContentsMargins(0, 0, 0, 0);
  window->setSpacing(0);
  window->addLayout(strip);
  window->addWidget(tabs_, 1);
}

void MainWindow::AddTabKeys() {
  // Ctrl+Tab changes tabs wherever the focus is in the window, also on the strip's
  // buttons, and is never taken as a move between the grid's cells.
  const auto step = [this](int by) {
    tabs_->setCurrentIndex((tabs_->currentIndex() + by + tabs_->count()) % tabs_->count());
  };
  const QKeySequence next[] = {QKeySequence(Qt::CTRL | Qt::Key_Tab),
                               QKeySequence(Qt::CTRL | Qt::Key_PageDown)};
  const QKeySequence previous[] = {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab),
                                   QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab),
                                   QKeySequence(Qt::CTRL | Qt::Key_PageUp)};
  for (const QKeySequence& keys : next) {
    connect(new QShortcut(keys, this), &QShortcut::activated, this, [step] { step(1); });
  }
  for (const QKeySequence& keys : previous) {
    connect(new QShortcut(keys, this), &QShortcut::activated, this, [step] { step(-1); });
  }
}

template <typename Action>
void MainWindow::ShowingErrors(Action action, bool error_box) {
  const bool was_loaded = core_->Loaded();
  QString failure;
  try {
    action();
  } catch (const std::exception& error) {
    failure = QString::fromStdString(
        app::ErrorForAdministrator(error, core_->DataDir(), core_->ConfiguredPort()));
  }
  // The table was opened now, or failed to (again): the Utenti tab shows it, or why
  // not. An action that changed neither keeps the reason shown.
  if (core_->Loaded() != was_loaded || (!core_->Loaded() && !failure.isEmpty())) {
    users_page_->Reload(core_->Loaded() ? QString() : failure);
  }
  ShowStatusLines();
  ShowServerState();
  if (!failure.isEmpty() && error_box) prompts_->show_error(failure);
}

void MainWindow::OnWindowCreate() {
  const std::filesystem::path data_dir = core_->DataDir();
  std::error_code error;
  bool offer_declined = false;
  if (prompts_->first_run && !std::filesystem::exists(data_dir / app::kUserTableName, error)) {
    offer_declined = !prompts_->first_run(
        data_dir, [data_dir](const app::FirstUser& user) { app::SetUpDataDir(data_dir, user); });
  }
  // A signal ended the program while the offer was open.
  if (quitting_) return;
  ShowingErrors([this] { core_->Startup(); }, !offer_declined);
  // Where the reason and the commands that would make the table are shown.
  if (offer_declined) tabs_->setCurrentWidget(users_page_);
}

void MainWindow::OnRestartClick() {
  ShowingErrors([this] { core_->RestartServer(); });
}

void MainWindow::OnReload() {
  ShowingErrors([this] { core_->ReloadServer(); });
}

void MainWindow::OnStopClick() {
  ShowingErrors([this] { core_->StopServer(); });
}

void MainWindow::Quit() {
  quitting_ = true;
  QCoreApplication::exit(0);
}

void MainWindow::ShowServerState() {
  server_page_->ShowServerState();
  stop_button_->setEnabled(core_->ServerActive());
  const ftp::FtpServer* server = core_->Server();
  const bool listening = server != nullptr && server->Active();
  const std::filesystem::path data_dir = std::filesystem::absolute(core_->DataDir());
  about_page_->ShowServerFacts(QString::fromStdString(data_dir.string()),
                               QString::fromStdString((data_dir / app::kIniFileName).string()),
                               listening ? server->BoundPort() : core_->ConfiguredPort(),
                               listening);
}

void MainWindow::ShowStatusLines() {
  const std::vector<std::string> lines = status_log_.TakeLines();
  if (lines.empty()) return;
  // One append per batch: a burst of thousands of lines is one layout pass.
  QString text;
  for (const std::string& line : lines) {
    if (!text.isEmpty()) text += QLatin1Char('\n');
    text += QString::fromStdString(line);
  }
  status_view_->appendPlainText(text);
}

}  // namespace quillbox::ui
