#include "ui/users_page.h"

#include <algorithm>
#include <array>
#include <exception>

#include <QApplication>
#include <QCheckBox>
#include <QDataWidgetMapper>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QFont>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/user_record.h"
#include "ui/user_grid.h"
#include "ui/user_table_model.h"

namespace quillbox::ui {

namespace {

// Sizes and places a control as the window's design gives it (pixels at design size).
template <typename Widget>
Widget* Placed(Widget* widget, int left, int top, int width, int height) {
  widget->setGeometry(left, top, width, height);
  return widget;
}

QLineEdit* LabelledEdit(QWidget* parent, const QString& caption, const char* name, int left,
                        int top, int width) {
  auto* label = Placed(new QLabel(caption, parent), left, top - 16, width, 15);
  auto* edit = Placed(new QLineEdit(parent), left, top, width, 21);
  edit->setObjectName(QLatin1String(name));
  label->setBuddy(edit);
  return edit;
}

QCheckBox* RightBox(QWidget* parent, const QString& caption, const char* name, int left, int top) {
  // Each box reaches to the next column, so that long captions are not cut short.
  auto* box = Placed(new QCheckBox(caption, parent), left, top, left == 214 ? 92 : 106, 17);
  box->setObjectName(QLatin1String(name));
  return box;
}

// The design's columns were drawn for a narrower desktop font than most Linux
// desktops use: rather than cut a right's caption short ("Elimina cartell"),
// the group's text gets a little smaller until every caption fits its column.
void FitCaptions(QWidget* group, const std::array<QCheckBox*, app::kRights.size()>& boxes) {
  constexpr qreal kSmallestPointSize = 6.0;
  QFont font = group->font();
  const auto all_fit = [&boxes] {
    return std::all_of(boxes.begin(), boxes.end(), [](const QCheckBox* box) {
      return box->sizeHint().width() <= box->width();
    });
  };
  while (!all_fit() && font.pointSizeF() > kSmallestPointSize) {
    font.setPointSizeF(font.pointSizeF() - 0.5);
    group->setFont(font);
  }
}

}  // namespace

UsersPage::UsersPage(app::UserTable& table, const Prompts& prompts, QWidget* parent)
    : QWidget(parent), prompts_(prompts) {
  model_ = new UserTableModel(table, this);
  grid_ = new UserGrid(this);
  grid_->setObjectName(QStringLiteral("user_grid"));
  // No label names the grid: a screen reader calls it after the tab it fills.
  grid_->setAccessibleName(tr("Utenti"));
  grid_->setModel(model_);
  grid_->setSelectionMode(QAbstractItemView::SingleSelection);
  grid_->verticalHeader()->setDefaultSectionSize(20);
  table_error_label_ = new QLabel(this);
  table_error_label_->setObjectName(QStringLiteral("table_error_label"));
  table_error_label_->setWordWrap(true);
  table_error_label_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
  // The commands it names are for copying into a terminal.
  table_error_label_->setTextInteractionFlags(Qt::TextSelectableByMouse |
                                              Qt::TextSelectableByKeyboard);
  table_error_label_->setStyleSheet(QStringLiteral("color: rgb(192, 0, 0)"));
  table_error_label_->hide();
  BuildFields();

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->setSpacing(2);
  layout->addWidget(table_error_label_, 1);
  layout->addWidget(grid_, 1);
  layout->addWidget(user_group_);

  mapper_ = new QDataWidgetMapper(this);
  mapper_->setModel(model_);
  // Fields are written into the pending edit at defined moments (leaving a field,
  // Applica, a move to another row), so that a refused value stops what follows.
  mapper_->setSubmitPolicy(QDataWidgetMapper::ManualSubmit);
  for (QCheckBox* box : RightBoxes()) {
    // A ticked box changes the record at once, as a data-aware check box does.
    connect(box, &QCheckBox::clicked, this, [this] { SubmitFields(); });
  }
  for (QLineEdit* edit : {id_edit_, username_edit_, password_edit_, name_edit_, home_dir_edit_}) {
    connect(edit, &QLineEdit::editingFinished, this, [this] { SubmitFields(); });
  }

  connect(model_, &UserTableModel::ErrorRaised, this, [this](const QString& message) {
    refused_ = true;
    prompts_.show_error(message);
  });
  connect(model_, &UserTableModel::Reloaded, this, &UsersPage::OnReloaded);
  connect(model_, &UserTableModel::CurrentChanged, this, &UsersPage::OnCurrentChanged);
  connect(grid_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) { OnGridRowChanged(current.row()); });
  connect(grid_, &UserGrid::AppendRequested, this, &UsersPage::OnAppend);
  connect(grid_, &UserGrid::DeleteRequested, this, &UsersPage::OnDelete);
  connect(grid_, &UserGrid::CancelRequested, this, &UsersPage::OnCancel);
  connect(grid_, &UserGrid::FocusLeft, this, &UsersPage::OnGridFocusLeft);
  // The mapper's delegate takes Escape in a bound field to revert that field alone; the
  // administrator means the whole pending edit, as Escape in the grid does.
  connect(mapper_->itemDelegate(), &QAbstractItemDelegate::closeEditor, this,
          [this](QWidget*, QAbstractItemDelegate::EndEditHint hint) {
            if (hint == QAbstractItemDelegate::RevertModelCache) OnCancel();
          });
  connect(apply_button_, &QPushButton::clicked, this, &UsersPage::OnApplyClick);
  connect(home_dir_button_, &QPushButton::clicked, this, &UsersPage::OnHomeDirClick);
  // quillbox-users and other windows write the same table: show what they did.
  table_watcher_ = new QFileSystemWatcher(this);
  connect(table_watcher_, &QFileSystemWatcher::fileChanged, this, &UsersPage::OnTableFileChanged);
  table_file_ = QString::fromStdString(table.FileName());
  OnReloaded();
}

void UsersPage::BuildFields() {
  user_group_ = new QGroupBox(tr("Dati utente"), this);
  user_group_->setObjectName(QStringLiteral("user_group"));
  user_group_->setFixedHeight(225);
  id_edit_ = LabelledEdit(user_group_, tr("ID"), "id_edit", 9, 36, 48);
  username_edit_ = LabelledEdit(user_group_, tr("Utente"), "username_edit", 64, 36, 120);
  password_edit_ = LabelledEdit(user_group_, tr("Password"), "password_edit", 190, 33, 128);
  MaskWithStars(*password_edit_);
  name_edit_ = LabelledEdit(user_group_, tr("Nome completo"), "name_edit", 9, 80, 138);
  home_dir_edit_ =
      LabelledEdit(user_group_, tr("Cartella home personale"), "home_dir_edit", 154, 80, 208);
  home_dir_button_ = Placed(new QPushButton(user_group_), 366, 78, 23, 22);
  home_dir_button_->setObjectName(QStringLiteral("home_dir_button"));
  home_dir_button_->setFocusPolicy(Qt::NoFocus);
  // Without a caption or a label of its own the toolkit would name the button after
  // the group around it.
  home_dir_button_->setToolTip(tr("Scegli cartella home"));
  home_dir_button_->setAccessibleName(home_dir_button_->toolTip());

  rights_group_ = Placed(new QGroupBox(tr("Diritti di accesso"), user_group_), 9, 126, 309, 88);
  rights_group_->setObjectName(QStringLiteral("rights_group"));
  // A group inside a group is otherwise named after the outer one ("Dati utente").
  rights_group_->setAccessibleName(rights_group_->title());
  // Rows sit below the group's caption; columns and spacing as designed.
  candeldir_box_ = RightBox(rights_group_, tr("Elimina cartella"), "candeldir_box", 12, 24);
  candelfile_box_ = RightBox(rights_group_, tr("Elimina file"), "candelfile_box", 118, 24);
  cancreadir_box_ = RightBox(rights_group_, tr("Crea cartella"), "cancreadir_box", 214, 24);
  canchgdir_box_ = RightBox(rights_group_, tr("Cambio cartella"), "canchgdir_box", 12, 56);
  canupload_box_ = RightBox(rights_group_, tr("Upload"), "canupload_box", 118, 56);
  candownl_box_ = RightBox(rights_group_, tr("Download"), "candownl_box", 214, 56);
  FitCaptions(rights_group_, RightBoxes());

  apply_button_ = Placed(new QPushButton(tr("Applica"), user_group_), 330, 134, 59, 73);
  apply_button_->setObjectName(QStringLiteral("apply_button"));
  SetTabOrder();
}

void UsersPage::SetTabOrder() {
  const QWidget* order[] = {id_edit_,        username_edit_,  password_edit_, name_edit_,
                            home_dir_edit_,  candeldir_box_,  canchgdir_box_, canupload_box_,
                            candelfile_box_, cancreadir_box_, candownl_box_,  apply_button_};
  for (size_t i = 0; i + 1 < std::size(order); ++i) {
    QWidget::setTabOrder(const_cast<QWidget*>(order[i]), const_cast<QWidget*>(order[i + 1]));
  }
}

std::array<QCheckBox*, app::kRights.size()> UsersPage::RightBoxes() const {
  // In the order of app::kRights.
  return {candeldir_box_, candelfile_box_, cancreadir_box_,
          canupload_box_, candownl_box_,   canchgdir_box_};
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
  model_->Refresh();
}

void UsersPage::OnReloaded() {
  // The columns are known once the table is open.
  MapFields();
  mapper_->setCurrentIndex(model_->CurrentRow());
  mapper_->revert();
  grid_->SetPasswordColumn(model_->Column(app::kPasswordField));
  const QString refusal = model_->EditRefusal();
  // The engine's own words stay in the error box and the tooltip: the tab has room
  // for the reason and what to do.
  table_error_label_->setText(refusal.section(QStringLiteral("\n\n"), 0, 0));
  table_error_label_->setToolTip(refusal);
  table_error_label_->setVisible(!refusal.isEmpty());
  // Without a table the grid has nothing to show: the reason takes its place.
  grid_->setVisible(model_->columnCount() > 0);
  user_group_->setEnabled(refusal.isEmpty());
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
    for (QLineEdit* edit : {id_edit_, username_edit_, password_edit_, name_edit_, home_dir_edit_}) {
      edit->clear();
    }
  }
  if (grid_->currentIndex().row() != row) {
    syncing_grid_ = true;
    const int column = std::max(grid_->currentIndex().column(), 0);
    grid_->setCurrentIndex(model_->index(row, column));
    syncing_grid_ = false;
  }
}

void UsersPage::OnGridRowChanged(int row) {
  if (syncing_grid_ || row == model_->CurrentRow()) return;
  // A refused value or a refused save keeps the edited row current.
  if (SubmitFields()) Try([&] { model_->MoveTo(row); });
  OnCurrentChanged();
}

void UsersPage::OnApplyClick() {
  if (!SubmitFields() || !model_->Editing()) return;
  Try([&] { model_->Save(); });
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
  if (model_->CurrentRow() < 0 || !prompts_.confirm(tr("Eliminare l'utente selezionato?"))) {
    return;
  }
  Try([&] { model_->DeleteCurrentRow(); });
  mapper_->revert();
}

void UsersPage::OnCancel() {
  Try([&] { model_->Cancel(); });
  mapper_->revert();
}

void UsersPage::keyPressEvent(QKeyEvent* event) {
  // Escape that no field took for itself cancels the pending edit, as in the grid.
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    OnCancel();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void UsersPage::OnGridFocusLeft() {
  // The fields below show the same record: typing there is no leaving it.
  const QWidget* focus = QApplication::focusWidget();
  if (model_->NewRowUnchanged() && (focus == nullptr || !user_group_->isAncestorOf(focus))) {
    Try([&] { model_->Cancel(); });
  }
}

}  // namespace quillbox::ui
