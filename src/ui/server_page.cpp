#include "ui/server_page.h"

#include <cstdint>
#include <fstream>
#include <vector>

#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "ui/connections_model.h"

namespace quillbox::ui {

namespace {

// How often the connections are read again.
constexpr int kRefreshMs = 1000;
// The most of the traffic log the read-only view shows: its end.
constexpr std::streamoff kShownLogBytes = 4 * 1024 * 1024;

// The end of the traffic log, at most kShownLogBytes of it, cut at a line start.
QStringList LogTail(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  const std::streamoff start = size > kShownLogBytes ? size - kShownLogBytes : 0;
  file.seekg(start);
  std::string text(static_cast<size_t>(size - start), '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (start > 0) text.erase(0, text.find('\n') + 1);
  QStringList lines = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
                          .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
  for (QString& line : lines) {
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
  }
  return lines;
}

// The traffic log, read-only, with a filter: for a desktop with no viewer for it.
void ShowTrafficLog(QWidget* parent, const std::filesystem::path& path) {
  auto* dialog = new QDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setObjectName(QStringLiteral("traffic_log_dialog"));
  dialog->setWindowTitle(QObject::tr("Registro del traffico"));
  auto* filter_label = new QLabel(QObject::tr("&Filtro:"), dialog);
  auto* filter = new QLineEdit(dialog);
  filter->setObjectName(QStringLiteral("traffic_log_filter"));
  filter->setClearButtonEnabled(true);
  filter_label->setBuddy(filter);
  auto* view = new QPlainTextEdit(dialog);
  view->setObjectName(QStringLiteral("traffic_log_view"));
  view->setReadOnly(true);
  view->setLineWrapMode(QPlainTextEdit::NoWrap);
  view->setTabChangesFocus(true);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  auto* filter_row = new QHBoxLayout;
  filter_row->addWidget(filter_label);
  filter_row->addWidget(filter);
  auto* layout = new QVBoxLayout(dialog);
  layout->addLayout(filter_row);
  layout->addWidget(view);
  layout->addWidget(buttons);
  const QStringList lines = LogTail(path);
  auto show = [view, lines](const QString& wanted) {
    view->setPlainText(wanted.isEmpty()
                           ? lines.join(QLatin1Char('\n'))
                           : lines.filter(wanted, Qt::CaseInsensitive).join(QLatin1Char('\n')));
  };
  QObject::connect(filter, &QLineEdit::textChanged, dialog, show);
  show(QString());
  dialog->resize(720, 480);
  dialog->show();
}

}  // namespace

ServerPage::ServerPage(app::ApplicationCore& core, const Prompts& prompts, QWidget* parent)
    : QWidget(parent), core_(core), prompts_(prompts) {
  state_label_ = new QLabel(this);
  state_label_->setObjectName(QStringLiteral("server_state"));

  status_view_ = new QPlainTextEdit(this);
  status_view_->setObjectName(QStringLiteral("status_view"));
  status_view_->setMaximumBlockCount(kStatusViewLines);
  status_view_->setLineWrapMode(QPlainTextEdit::NoWrap);
  // Only the program writes the log; the administrator may still select and copy it,
  // with the keyboard too.
  status_view_->setReadOnly(true);
  status_view_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Read-only, the view would swallow Tab and keep a keyboard user inside it.
  status_view_->setTabChangesFocus(true);
  // No label names the view: a screen reader calls it after the tab it fills.
  status_view_->setAccessibleName(tr("Server"));

  auto* connections_label = new QLabel(tr("&Connessioni aperte"), this);
  connections_ = new ConnectionsModel(this);
  connections_view_ = new QTableView(this);
  connections_view_->setObjectName(QStringLiteral("connections_view"));
  // When the selected connection ends, the view would select the next one in
  // its place, and a second click on "Disconnetti" would end a connection
  // nobody chose: the selection goes with its connection.
  connect(connections_, &QAbstractItemModel::rowsAboutToBeRemoved, this,
          [this](const QModelIndex&, int first, int last) {
            for (const QModelIndex& row : connections_view_->selectionModel()->selectedRows()) {
              if (row.row() >= first && row.row() <= last) selection_ending_ = true;
            }
          });
  connect(connections_, &QAbstractItemModel::rowsRemoved, this, [this] {
    if (selection_ending_) connections_view_->selectionModel()->clear();
    selection_ending_ = false;
    UpdateDisconnectButton();
  });
  connections_view_->setModel(connections_);
  connections_view_->setSelectionBehavior(QAbstractItemView::SelectRows);
  connections_view_->setSelectionMode(QAbstractItemView::SingleSelection);
  connections_view_->setTabKeyNavigation(false);
  connections_view_->verticalHeader()->hide();
  // The command and the file share what room there is, a long one shortened at
  // its end; the other columns fit their content. One line per connection.
  connections_view_->setWordWrap(false);
  connections_view_->setTextElideMode(Qt::ElideRight);
  connections_view_->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
  QHeaderView* header = connections_view_->horizontalHeader();
  header->setSectionResizeMode(QHeaderView::ResizeToContents);
  header->setSectionResizeMode(ConnectionsModel::Command, QHeaderView::Stretch);
  header->setSectionResizeMode(ConnectionsModel::File, QHeaderView::Stretch);
  connections_label->setBuddy(connections_view_);
  // A table takes no name from its label: a screen reader hears this one.
  connections_view_->setAccessibleName(tr("Connessioni aperte"));

  disconnect_button_ = new QPushButton(tr("&Disconnetti"), this);
  disconnect_button_->setObjectName(QStringLiteral("disconnect_button"));
  disconnect_button_->setEnabled(false);
  traffic_log_button_ = new QPushButton(tr("Registro del &traffico"), this);
  traffic_log_button_->setObjectName(QStringLiteral("traffic_log_button"));

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(disconnect_button_);
  buttons->addStretch();
  buttons->addWidget(traffic_log_button_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(state_label_);
  layout->addWidget(status_view_, 3);
  layout->addWidget(connections_label);
  layout->addWidget(connections_view_, 2);
  layout->addLayout(buttons);

  connect(disconnect_button_, &QPushButton::clicked, this, &ServerPage::OnDisconnectClick);
  connect(traffic_log_button_, &QPushButton::clicked, this, &ServerPage::OnTrafficLogClick);
  connect(connections_view_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
          &ServerPage::UpdateDisconnectButton);
  // The row with the keyboard's focus is the one "Disconnetti" ends: a keyboard
  // user who reaches the list has a row chosen, and sees which.
  connect(connections_view_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) {
            if (!current.isValid()) return;
            connections_view_->selectionModel()->select(
                current, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
          });
  refresh_timer_ = new QTimer(this);
  connect(refresh_timer_, &QTimer::timeout, this, &ServerPage::RefreshConnections);
  refresh_timer_->start(kRefreshMs);
  ShowServerState();
}

void ServerPage::ShowServerState() {
  ftp::FtpServer* server = core_.Server();
  if (server != nullptr && server->Active()) {
    state_label_->setText(tr("In ascolto su 127.0.0.1:%1").arg(server->BoundPort()));
  } else {
    state_label_->setText(tr("Fermo"));
  }
  RefreshConnections();
}

void ServerPage::RefreshConnections() {
  ftp::FtpServer* server = core_.Server();
  // The reading takes no lock a connection thread waits on.
  connections_->Update(server != nullptr ? server->Connections()
                                         : std::vector<ftp::ConnectionInfo>{});
}

void ServerPage::UpdateDisconnectButton() {
  disconnect_button_->setEnabled(!connections_view_->selectionModel()->selectedRows().isEmpty());
}

void ServerPage::OnDisconnectClick() {
  const QModelIndexList rows = connections_view_->selectionModel()->selectedRows();
  ftp::FtpServer* server = core_.Server();
  if (rows.isEmpty() || server == nullptr) return;
  server->Disconnect(connections_->IdAt(rows.front().row()));
  // The connection says goodbye on its own thread; the next reading drops its row.
  QTimer::singleShot(200, this, &ServerPage::RefreshConnections);
}

void ServerPage::OnTrafficLogClick() {
  const std::filesystem::path path = core_.TrafficLogPath();
  if (prompts_.open_file && prompts_.open_file(QString::fromStdString(path.string()))) return;
  ShowTrafficLog(this, path);
}

}  // namespace quillbox::ui
