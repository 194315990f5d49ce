#include "ui/main_window.h"

#include <algorithm>
#include <exception>
#include <filesystem>

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QSocketNotifier>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabWidget>

#include "app/error_messages.h"
#include "app/first_setup.h"
#include "app/user_table_schema.h"
#include "ui/about_page.h"
#include "ui/quillbox_icon.h"
#include "ui/server_page.h"
#include "ui/users_page.h"

namespace quillbox::ui {

namespace {

// The design size of the window's client area and the strip above the tabs.
constexpr int kDesignWidth = 410;
constexpr int kDesignHeight = 391;
constexpr int kStripHeight = 48;
// The design's stop button is 75 wide, 13 left of it the restart button ends.
constexpr int kStopWidth = 75;
constexpr int kStopMostWidth = kStopWidth + 9;

// The width that shows the whole caption of `button`, at least `design_width`.
int WidthForCaption(const QPushButton& button, int design_width) {
  QStyleOptionButton option;
  option.initFrom(&button);
  option.rect.setWidth(design_width);
  const int room =
      button.style()->subElementRect(QStyle::SE_PushButtonContents, &option, &button).width();
  const int caption = button.fontMetrics().horizontalAdvance(button.text());
  return std::max(design_width, design_width - room + caption);
}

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

  restart_button_ = new QPushButton(tr("Avvia/Riavvia server"), central);
  restart_button_->setObjectName(QStringLiteral("restart_button"));
  stop_button_ = new QPushButton(tr("Ferma server"), central);
  stop_button_->setObjectName(QStringLiteral("stop_button"));
  tabs_ = new QTabWidget(central);
  tabs_->setObjectName(QStringLiteral("tabs"));

  server_page_ = new ServerPage(*core_, *prompts_);
  server_page_->setObjectName(QStringLiteral("server_page"));
  status_view_ = server_page_->StatusView();
  tabs_->addTab(server_page_, tr("Server"));
  users_page_ = new UsersPage(core_->Users(), *prompts_);
  users_page_->setObjectName(QStringLiteral("users_page"));
  tabs_->addTab(users_page_, tr("Utenti"));
  about_page_ = new AboutPage(*prompts_);
  about_page_->setObjectName(QStringLiteral("about_page"));
  tabs_->addTab(about_page_, tr("Informazioni"));
  tabs_->setCurrentIndex(0);

  connect(restart_button_, &QPushButton::clicked, this, &MainWindow::OnRestartClick);
  connect(stop_button_, &QPushButton::clicked, this, &MainWindow::OnStopClick);
  // Connection threads queue their lines and go on; the UI thread takes them here.
  status_notifier_ = new QSocketNotifier(status_log_.NotifyFd(), QSocketNotifier::Read, this);
  connect(status_notifier_, &QSocketNotifier::activated, this, &MainWindow::ShowStatusLines);
  resize(kDesignWidth, kDesignHeight);
}

MainWindow::~MainWindow() {
  // The server goes first: its threads may still be adding status lines.
  core_.reset();
}

void MainWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  const int width = centralWidget()->width();
  const int height = centralWidget()->height();
  // Both buttons keep their distance to the right edge.
  restart_button_->setGeometry(width - (kDesignWidth - 183), 8, 131, 25);
  // A font wider than the design's grows the stop button to the left, into the gap
  // before the restart button, rather than cut its caption.
  const int stop_width = std::min(WidthForCaption(*stop_button_, kStopWidth), kStopMostWidth);
  stop_button_->setGeometry(width - (kDesignWidth - 327) - (stop_width - kStopWidth), 8, stop_width,
                            25);
  tabs_->setGeometry(0, kStripHeight, width, height - kStripHeight);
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
