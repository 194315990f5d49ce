#include "ui/users_page.h"

#include <algorithm>
#include <array>
#include <exception>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDataWidgetMapper>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QFontInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include "app/user_record.h"
#include "ui/sized_button.h"
#include "ui/user_filter_model.h"
#include "ui/user_grid.h"
#include "ui/user_table_model.h"

namespace quillbox::ui {

namespace {

// The pixel size of the font the window's design was drawn for (9 points at 96 dpi):
// a larger font widens the fields in proportion.
constexpr double kDesignFontPixels = 12.0;
constexpr int kDesignRowHeight = 20;
// Rows the grid shows at least, however small the window.
constexpr int kLeastGridRows = 3;
// After the window's own saves, how long the table stays unread before one reading
// shows what another program wrote within the same tick of the file clock.
constexpr int kRecheckMs = 2000;

int Scaled(const QWidget& widget, int design_pixels) {
  const double ratio = QFontInfo(widget.font()).pixelSize() / kDesignFontPixels;
  return qRound(design_pixels * std::max(1.0, ratio));
}

// A caption over its field, as the design stacks them.
QVBoxLayout* Stacked(QLabel* label, QLayout* field) {
  auto* column = new QVBoxLayout;
  column->setSpacing(1);
  column->addWidget(label);
  column->addLayout(field);
  return column;
}

QVBoxLayout* Stacked(QLabel* label, QWidget* field) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(field);
  return Stacked(label, row);
}

QCheckBox* RightBox(QWidget* parent, const QString& caption, const char* name) {
  auto* box = new QCheckBox(caption, parent);
  box->setObjectName(QLatin1String(name));
  return box;
}

}  // namespace

UsersPage::UsersPage(app::UserTable& table, const Prompts& prompts, QWidget* parent)
    : QWidget(parent), prompts_(prompts), table_(table) {
  model_ = new UserTableModel(table, this);
  filter_ = new UserFilterModel(*model_, this);
  grid_ = new UserGrid(this);
  grid_->setObjectName(QStringLiteral("user_grid"));
  // No label names the grid: a screen reader calls it after the tab it fills.
  grid_->setAccessibleName(tr("Utenti"));
  grid_->setModel(filter_);
  grid_->setSelectionMode(QAbstractItemView::SingleSelection);
  // Tab goes on to the fields below, as everywhere else; arrows move between cells.
  grid_->setTabKeyNavigation(false);
  grid_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // A header click sorts what is shown, a third click goes back to the table's order.
  grid_->horizontalHeader()->setSortIndicatorClearable(true);
  grid_->horizontalHeader()->setSortIndicator(-1, Qt::AscendingOrder);
  grid_->setSortingEnabled(true);
  grid_->setContextMenuPolicy(Qt::CustomContextMenu);
  table_error_label_ = new QLabel(this);
  table_error_label_->setObjectName(QStringLiteral("table_error_label"));
  table_error_label_->setWordWrap(true);
  table_error_label_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  // The commands it names are for copying into a terminal.
  table_error_label_->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                              Qt::TextSelectableByKeyboard);
  table_error_label_->setStyleSheet(QStringLiteral("color: rgb(192, 0, 0)"));
  table_error_label_->hide();
  BuildTools();
  BuildFields();

  auto* tools = new QHBoxLayout;
  auto* search_label = new QLabel(tr("&Cerca"), this);
  search_label->setBuddy(search_edit_);
  tools->addWidget(search_label);
  tools->addWidget(search_edit_, 1);
  tools->addSpacing(12);
  tools->addWidget(new_user_button_);
  tools->addWidget(delete_user_button_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->setSpacing(2);
  layout->addLayout(tools);
  layout->addWidget(table_error_label_, 1);
  layout->addWidget(grid_, 1);
  layout->addWidget(user_group_);
  SetTabOrder();
  FitToFont();

  mapper_ = new QDataWidgetMapper(this);
  mapper_->setModel(model_);
  // Fields are written into the pending edit at defined moments (leaving a field,
  // Applica, a move to another row), so that a refused value stops what follows.
  mapper_->setSubmitPolicy(QDataWidgetMapper::ManualSubmit);
  for (QCheckBox* box : RightBoxes()) {
    // A ticked box changes the record at once, as a data-aware check box does.
    connect(box, &QCheckBox::clicked, this, [this] { SubmitFields(); });
  }
  for (QLineEdit* edit : Edits()) {
    connect(edit, &QLineEdit::editingFinished, this, [this] { SubmitFields(); });
    connect(edit, &QLineEdit::textEdited, this, &UsersPage::ShowEditState);
    edit->installEventFilter(this);
  }
  search_edit_->installEventFilter(this);

  connect(model_, &UserTableModel::ErrorRaised, this, [this](const QString& message) {
    refused_ = true;
    prompts_.show_error(message);
  });
  connect(model_, &UserTableModel::Reloaded, this, &UsersPage::OnReloaded);
  connect(model_, &UserTableModel::CurrentChanged, this, &UsersPage::OnCurrentChanged);
  connect(grid_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          &UsersPage::OnGridRowChanged);
  connect(grid_, &UserGrid::AppendRequested, this, &UsersPage::OnAppend);
  connect(grid_, &UserGrid::DeleteRequested, this, &UsersPage::OnDelete);
  connect(grid_, &UserGrid::CancelRequested, this, &UsersPage::OnCancel);
  connect(grid_, &UserGrid::FocusLeft, this, &UsersPage::OnGridFocusLeft);
  connect(grid_, &QWidget::customContextMenuRequested, this, &UsersPage::OnGridMenu);
  // The mapper's delegate takes Escape in a bound field to revert that field alone; the
  // administrator means the whole pending edit, as Escape in the grid does.
  connect(mapper_->itemDelegate(), &QAbstractItemDelegate::closeEditor, this,
          [this](QWidget*, QAbstractItemDelegate::EndEditHint hint) {
            if (hint == QAbstractItemDelegate::RevertModelCache) OnCancel();
          });
  connect(search_edit_, &QLineEdit::textChanged, this, &UsersPage::OnSearchChanged);
  connect(apply_button_, &QPushButton::clicked, this, &UsersPage::OnApplyClick);
  connect(home_dir_button_, &QPushButton::clicked, this, &UsersPage::OnHomeDirClick);
  // quillbox-users and other windows write the same table: show what they did.
  table_watcher_ = new QFileSystemWatcher(this);
  connect(table_watcher_, &QFileSystemWatcher::fileChanged, this, &UsersPage::OnTableFileChanged);
  recheck_timer_ = new QTimer(this);
  recheck_timer_->setSingleShot(true);
  recheck_timer_->setInterval(kRecheckMs);
  connect(recheck_timer_, &QTimer::timeout, model_, &UserTableModel::Refresh);
  table_file_ = QString::fromStdString(table.FileName());
  OnReloaded();
}

void UsersPage::BuildTools() {
  search_edit_ = new QLineEdit(this);
  search_edit_->setObjectName(QStringLiteral("search_edit"));
  search_edit_->setPlaceholderText(tr("Nome utente o nome completo"));
  search_edit_->setClearButtonEnabled(true);
  new_user_button_ = new QPushButton(tr("&Nuovo utente"), this);
  new_user_button_->setObjectName(QStringLiteral("new_user_button"));
  delete_user_button_ = new QPushButton(tr("E&limina utente"), this);
  delete_user_button_->setObjectName(QStringLiteral("delete_user_button"));
  // The grid's menu offers the same, with the keys that do it in the grid.
  new_user_action_ = new QAction(tr("&Nuovo utente"), this);
  new_user_action_->setShortcut(QKeySequence(Qt::Key_Insert));
  delete_user_action_ = new QAction(tr("E&limina utente"), this);
  delete_user_action_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Delete));
  for (QAction* action : {new_user_action_, delete_user_action_}) {
    // Shown in the menu only: the grid takes these keys itself.
    action->setShortcutContext(Qt::WidgetShortcut);
    action->setShortcutVisibleInContextMenu(true);
  }
  const auto new_user = [this] {
    OnAppend();
    // Straight to the name: that is what a new user needs first.
    if (model_->Inserting()) username_edit_->setFocus(Qt::OtherFocusReason);
  };
  connect(new_user_button_, &QPushButton::clicked, this, new_user);
  connect(new_user_action_, &QAction::triggered, this, new_user);
  connect(delete_user_button_, &QPushButton::clicked, this, &UsersPage::OnDelete);
  connect(delete_user_action_, &QAction::triggered, this, &UsersPage::OnDelete);
}

void UsersPage::BuildFields() {
  user_group_ = new QGroupBox(tr("Dati utente"), this);
  user_group_->setObjectName(QStringLiteral("user_group"));
  const auto labelled = [this](const QString& caption, const char* name, int design_width) {
    auto* edit = new QLineEdit(user_group_);
    edit->setObjectName(QLatin1String(name));
    auto* label = new QLabel(caption, user_group_);
    label->setBuddy(edit);
    sized_fields_.push_back({edit, label, design_width});
    return edit;
  };
  id_edit_ = labelled(tr("&ID"), "id_edit", 48);
  username_edit_ = labelled(tr("U&tente"), "username_edit", 120);
  password_edit_ = labelled(tr("Pass&word"), "password_edit", 128);
  MaskWithStars(*password_edit_);
  name_edit_ = labelled(tr("N&ome completo"), "name_edit", 138);
  home_dir_edit_ = labelled(tr("Cartella &home personale"), "home_dir_edit", 208);
  home_dir_button_ = new QPushButton(user_group_);
  home_dir_button_->setObjectName(QStringLiteral("home_dir_button"));
  // Without a caption or a label of its own the toolkit would name the button after
  // the group around it.
  home_dir_button_->setToolTip(tr("Scegli cartella home"));
  home_dir_button_->setAccessibleName(home_dir_button_->toolTip());
  // A folder, as every desktop draws the button that opens a folder chooser: blank,
  // nothing told what it was for.
  home_dir_button_->setIcon(home_dir_button_->style()->standardIcon(QStyle::SP_DirOpenIcon));

  rights_group_ = new QGroupBox(tr("Diritti di accesso"), user_group_);
  rights_group_->setObjectName(QStringLiteral("rights_group"));
  // A group inside a group is otherwise named after the outer one ("Dati utente").
  rights_group_->setAccessibleName(rights_group_->title());
  candeldir_box_ = RightBox(rights_group_, tr("Eli&mina cartella"), "candeldir_box");
  candelfile_box_ = RightBox(rights_group_, tr("&Elimina file"), "candelfile_box");
  cancreadir_box_ = RightBox(rights_group_, tr("C&rea cartella"), "cancreadir_box");
  canchgdir_box_ = RightBox(rights_group_, tr("Cam&bio cartella"), "canchgdir_box");
  canupload_box_ = RightBox(rights_group_, tr("U&pload"), "canupload_box");
  candownl_box_ = RightBox(rights_group_, tr("&Download"), "candownl_box");

  apply_button_ = new SizedButton(tr("&Applica"), QSize(59, 73), user_group_);
  apply_button_->setObjectName(QStringLiteral("apply_button"));
  LayOutFields();
}

void UsersPage::LayOutFields() {
  // Two rows of three rights, in the window's own font.
  auto* rights = new QGridLayout(rights_group_);
  rights->setHorizontalSpacing(8);
  rights->setVerticalSpacing(12);
  rights->setContentsMargins(12, 6, 6, 6);
  const QCheckBox* order[2][3] = {{candeldir_box_, candelfile_box_, cancreadir_box_},
                                  {canchgdir_box_, canupload_box_, candownl_box_}};
  for (int row = 0; row < 2; ++row) {
    for (int column = 0; column < 3; ++column) {
      rights->addWidget(const_cast<QCheckBox*>(order[row][column]), row, column);
    }
  }
  rights->setColumnStretch(3, 1);

  const auto stacked_at = [this](size_t i) {
    return Stacked(sized_fields_[i].label, sized_fields_[i].edit);
  };
  // Identity and password on the first line; full name and home on the second, as
  // wide as the whole group; the rights and Applica below.
  auto* first = new QHBoxLayout;
  first->setSpacing(6);
  for (size_t i = 0; i < 3; ++i) first->addLayout(stacked_at(i));
  first->addStretch(1);
  auto* home = new QHBoxLayout;
  home->setSpacing(4);
  home->addWidget(home_dir_edit_, 1);
  home->addWidget(home_dir_button_);
  auto* second = new QHBoxLayout;
  second->setSpacing(6);
  second->addLayout(stacked_at(3));
  second->addLayout(Stacked(sized_fields_[4].label, home), 1);

  auto* fields = new QGridLayout(user_group_);
  fields->setContentsMargins(9, 4, 9, 9);
  fields->setHorizontalSpacing(12);
  fields->setVerticalSpacing(6);
  fields->addLayout(first, 0, 0);
  fields->addLayout(second, 1, 0, 1, 2);
  fields->setRowMinimumHeight(2, 12);
  fields->addWidget(rights_group_, 3, 0);
  fields->addWidget(apply_button_, 3, 1, Qt::AlignVCenter);
  fields->setColumnStretch(0, 1);
}

void UsersPage::FitToFont() {
  for (const SizedField& field : sized_fields_) {
    const int width =
        std::max(Scaled(*field.edit, field.design_width), field.label->sizeHint().width());
    if (field.edit == home_dir_edit_) {
      field.edit->setMinimumWidth(width);
    } else {
      field.edit->setFixedWidth(width);
    }
  }
  home_dir_button_->setFixedSize(Scaled(*home_dir_button_, 23),
                                 home_dir_edit_->sizeHint().height());
  // Rows as high as the text needs, at least the design's; the grid keeps room for a
  // few of them however small the window is dragged.
  const int row_height = std::max(kDesignRowHeight, grid_->fontMetrics().height() + 5);
  grid_->verticalHeader()->setMinimumSectionSize(row_height);
  grid_->verticalHeader()->setDefaultSectionSize(row_height);
  grid_->setMinimumHeight(grid_->horizontalHeader()->sizeHint().height() +
                          kLeastGridRows * row_height + 2 * grid_->frameWidth());
}

bool UsersPage::eventFilter(QObject* watched, QEvent* event) {
  // An access key whose control is disabled (Applica with nothing to save) reaches the
  // field with the focus, which would type its letter: Alt and a letter never types.
  // (Only the letters of access keys: a symbol a keyboard layout gives with AltGr, as
  // "@" on an Italian one, still types.)
  if (event->type() == QEvent::KeyPress) {
    const auto* key = static_cast<QKeyEvent*>(event);
    const Qt::KeyboardModifiers modifiers = key->modifiers() & ~Qt::ShiftModifier;
    const QString text = key->text();
    if (modifiers == Qt::AltModifier && text.size() == 1 && text[0].isLetter() &&
        text[0].unicode() < 0x80) {
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void UsersPage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange) FitToFont();
}

void UsersPage::SetTabOrder() {
  const QWidget* order[] = {search_edit_,   new_user_button_, delete_user_button_, grid_,
                            id_edit_,       username_edit_,   password_edit_,      name_edit_,
                            home_dir_edit_, home_dir_button_, candeldir_box_,      canchgdir_box_,
                            canupload_box_, candelfile_box_,  cancreadir_box_,     candownl_box_,
                            apply_button_};
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    QWidget::setTabOrder(const_cast<QWidget*>(order[i]), const_cast<QWidget*>(order[i + 1]));
  }
}

std::array<QCheckBox*, app::kRights.size()> UsersPage::RightBoxes() const {
  // In the order of app::kRights.
  return {candeldir_box_, candelfile_box_, cancreadir_box_,
          canupload_box_, candownl_box_,   canchgdir_box_};
}

std::array<QLineEdit*, 5> UsersPage::Edits() const {
  return {id_edit_, username_edit_, password_edit_, name_edit_, home_dir_edit_};
}

void UsersPage::MapFields() {
  mapper_->clearMapping();
  auto map = [this](QWidget* widget, const char* field) {
    const int column = model_->Column(field);
    if (column >= 0) mapper_->addMapping(widget, column);
  };
  map(id_edit_, app::kIdField);
  map(username_edit_, app::kUserNameField);
  map(password_edit_, app::kPasswordField);
  map(name_edit_, app::kFullNameField);
  map(home_dir_edit_, app::kHomeDirField);
  for (size_t i = 0; i < app::kRights.size(); ++i) {
    map(RightBoxes()[i], app::RightField(app::kRights[i]));
  }
}

void UsersPage::Reload(const QString& unavailable) {
  model_->Reload(unavailable);
  WatchTableFile();
}

void UsersPage::WatchTableFile() {
  // A watch ends when the file is replaced; it is set again on every change.
  if (!table_watcher_->files().isEmpty()) table_watcher_->removePaths(table_watcher_->files());
  if (QFileInfo::exists(table_file_)) table_watcher_->addPath(table_file_);
}

void UsersPage::OnTableFileChanged() {
  WatchTableFile();
  // The window's own saves change the file too; reading all of a large table again
  // for each of them would stall the grid and the logins that wait on the table.
  if (table_.MayHoldOthersChanges()) {
    recheck_timer_->stop();
    model_->Refresh();
  } else {
    recheck_timer_->start();
  }
}

void UsersPage::OnReloaded() {
  // The columns are known once the table is open.
  MapFields();
  mapper_->setCurrentIndex(model_->CurrentRow());
  mapper_->revert();
  grid_->SetPasswordColumn(model_->Column(app::kPasswordField));
  FitColumns();
  FitToFont();
  const QString refusal = model_->EditRefusal();
  // The engine's own words stay in the error box and the tooltip: the tab has room
  // for the reason and what to do.
  table_error_label_->setText(refusal.section(QStringLiteral("\n\n"), 0, 0));
  table_error_label_->setToolTip(refusal);
  table_error_label_->setVisible(!refusal.isEmpty());
  // Without a table the grid has nothing to show: the reason takes its place.
  grid_->setVisible(model_->columnCount() > 0);
  user_group_->setEnabled(refusal.isEmpty());
  OnCurrentChanged();
}

void UsersPage::FitColumnsTo(int row) {
  // Only the saved row is measured: a save stays quick in a table of thousands.
  const QModelIndex shown = filter_->mapFromSource(model_->index(row, 0));
  if (!shown.isValid()) return;
  const int home = model_->Column(app::kHomeDirField);
  for (int column = 0; column < model_->columnCount(); ++column) {
    if (column == home) continue;
    const int width = grid_->sizeHintForIndex(shown.siblingAtColumn(column)).width() + 1;
    if (width > grid_->columnWidth(column)) grid_->setColumnWidth(column, width);
  }
}

void UsersPage::FitColumns() {
  QHeaderView* header = grid_->horizontalHeader();
  // The other columns as wide as what they show, the home directory takes the rest.
  for (int column = 0; column < model_->columnCount(); ++column) {
    header->setSectionResizeMode(column, QHeaderView::Interactive);
  }
  grid_->resizeColumnsToContents();
  const int home = model_->Column(app::kHomeDirField);
  if (home >= 0) header->setSectionResizeMode(home, QHeaderView::Stretch);
}

template <typename Operation>
bool UsersPage::Try(Operation operation) {
  try {
    operation();
    return true;
  } catch (const std::exception& error) {
    prompts_.show_error(QString::fromStdString(error.what()));
    return false;
  }
}

bool UsersPage::SubmitFields() {
  if (mapper_->currentIndex() < 0) return true;
  refused_ = false;
  mapper_->submit();
  return !refused_;
}

void UsersPage::OnCurrentChanged() {
  const int row = model_->CurrentRow();
  // An existing user's field starts empty: what is typed there is a new password.
  password_edit_->setPlaceholderText(row >= 0 && !model_->Inserting() ? tr("Password invariata")
                                                                      : QString());
  // Re-populating the fields would throw away what is typed but not yet written.
  if (mapper_->currentIndex() != row) mapper_->setCurrentIndex(row);
  if (row < 0) {
    for (QLineEdit* edit : Edits()) edit->clear();
  }
  const QModelIndex shown = filter_->mapFromSource(
      model_->index(row, std::max(filter_->mapToSource(grid_->currentIndex()).column(), 0)));
  if (grid_->currentIndex() != shown) {
    syncing_grid_ = true;
    grid_->setCurrentIndex(shown);
    syncing_grid_ = false;
  }
  const bool editable = model_->EditRefusal().isEmpty();
  apply_button_->setEnabled(editable && model_->HasChanges());
  new_user_button_->setEnabled(editable);
  new_user_action_->setEnabled(editable);
  delete_user_button_->setEnabled(editable && row >= 0);
  delete_user_action_->setEnabled(editable && row >= 0);
}

void UsersPage::ShowEditState() {
  const int row = model_->CurrentRow();
  bool typed = false;
  for (QLineEdit* edit : Edits()) {
    const int column = mapper_->mappedSection(edit);
    if (row >= 0 && column >= 0 &&
        edit->text() != model_->index(row, column).data(Qt::EditRole).toString()) {
      typed = true;
    }
  }
  model_->SetTypedAhead(typed);
}

void UsersPage::OnGridRowChanged(const QModelIndex& current) {
  const int row = current.isValid() ? filter_->mapToSource(current).row() : -1;
  if (syncing_grid_ || row < 0 || row == model_->CurrentRow()) return;
  // A refused value or a refused save keeps the edited row current.
  if (SubmitFields()) Try([&] { model_->MoveTo(row); });
  OnCurrentChanged();
}

void UsersPage::OnSearchChanged(const QString& text) {
  filter_->SetSearchText(text);
  const int row = model_->CurrentRow();
  // The fields show a user the grid shows, unless an edit keeps its own row.
  if (!model_->Editing() && filter_->rowCount() > 0 &&
      !filter_->mapFromSource(model_->index(row, 0)).isValid()) {
    Try([&] { model_->MoveTo(filter_->mapToSource(filter_->index(0, 0)).row()); });
  }
  OnCurrentChanged();
}

void UsersPage::OnGridMenu(const QPoint& position) {
  QMenu menu(this);
  menu.addAction(new_user_action_);
  menu.addAction(delete_user_action_);
  menu.exec(grid_->viewport()->mapToGlobal(position));
}

void UsersPage::OnApplyClick() {
  if (!SubmitFields() || !model_->Editing()) return;
  if (Try([&] { model_->Save(); })) FitColumnsTo(model_->CurrentRow());
}

void UsersPage::OnHomeDirClick() {
  const QString refusal = model_->EditRefusal();
  if (!refusal.isEmpty()) return prompts_.show_error(refusal);
  const QString directory = prompts_.choose_directory();
  if (directory.isEmpty()) return;
  if (!SubmitFields()) return;
  if (model_->CurrentRow() < 0 && !Try([&] { model_->AppendRow(); })) return;
  model_->setData(model_->index(model_->CurrentRow(), model_->Column(app::kHomeDirField)),
                  directory);
}

void UsersPage::OnAppend() {
  if (SubmitFields()) Try([&] { model_->AppendRow(); });
  OnCurrentChanged();
}

void UsersPage::OnDelete() {
  const QString refusal = model_->EditRefusal();
  if (!refusal.isEmpty()) return prompts_.show_error(refusal);
  if (model_->CurrentRow() < 0) return;
  if (model_->Inserting()) {
    // Nothing stored yet: only what was typed is lost, so ask only when there is some.
    if (model_->HasChanges() && !prompts_.confirm(tr("Eliminare il nuovo utente non salvato?"))) {
      return;
    }
  } else {
    // Named as stored: a name being edited is not yet the user's.
    const QString user = model_->CurrentUserName();
    const QString question = user.isEmpty() ? tr("Eliminare l'utente senza nome?")
                                            : tr("Eliminare l'utente %1?").arg(user);
    if (!prompts_.confirm(question)) return;
  }
  Try([&] { model_->DeleteCurrentRow(); });
  mapper_->revert();
  OnCurrentChanged();
}

void UsersPage::OnCancel() {
  Try([&] { model_->Cancel(); });
  mapper_->revert();
  OnCurrentChanged();
}

void UsersPage::keyPressEvent(QKeyEvent* event) {
  // Escape that no field took for itself cancels the pending edit, as in the grid;
  // with none pending, in the search field it clears the search.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    if (!model_->Editing() && search_edit_->hasFocus()) {
      search_edit_->clear();
    } else {
      OnCancel();
    }
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void UsersPage::OnGridFocusLeft() {
  // The fields below show the same record, and the buttons act on it: going there is
  // no leaving it.
  const QWidget* focus = QApplication::focusWidget();
  const bool still_here =
      focus != nullptr && (user_group_->isAncestorOf(focus) || focus == new_user_button_ ||
                           focus == delete_user_button_);
  if (model_->NewRowUnchanged() && !still_here) {
    Try([&] { model_->Cancel(); });
    OnCurrentChanged();
  }
}

}  // namespace quillbox::ui
