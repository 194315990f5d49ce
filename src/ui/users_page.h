#pragma once

#include <array>
#include <vector>

#include <QWidget>

#include "app/user_record.h"
#include "app/user_table.h"
#include "ui/prompts.h"

class QAction;
class QCheckBox;
class QDataWidgetMapper;
class QFileSystemWatcher;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace quillbox::ui {

class UserFilterModel;
class UserGrid;
class UserTableModel;

// The "Utenti" tab: a search field and the buttons that add and delete users, the
// grid of the users over the edit fields and rights of the current one, all bound to
// one UserTableModel. `prompts` must outlive the page.
class UsersPage : public QWidget {
  Q_OBJECT

 public:
  UsersPage(app::UserTable& table, const Prompts& prompts, QWidget* parent = nullptr);

  // Shows the table afresh (after it was opened at start-up, or failed to open:
  // `unavailable` says why for the administrator).
  void Reload(const QString& unavailable = {});
  UserTableModel& Model() noexcept { return *model_; }
  // What the grid shows of the model: filtered by the search field, sorted by a column.
  UserFilterModel& View() noexcept { return *filter_; }

  void OnApplyClick();
  void OnHomeDirClick();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // A field's width in the design, kept as the font grows.
  struct SizedField {
    QLineEdit* edit;
    QLabel* label;
    int design_width;
  };

  void BuildTools();
  void BuildFields();
  void LayOutFields();
  void SetTabOrder();
  // Sizes what the window's font decides: field widths, grid rows.
  void FitToFont();
  void MapFields();
  std::array<QCheckBox*, app::kRights.size()> RightBoxes() const;
  std::array<QLineEdit*, 5> Edits() const;
  void OnGridRowChanged(const QModelIndex& current);
  void OnReloaded();
  void FitColumns();
  // Widens the columns that row `row` of the model does not fit in.
  void FitColumnsTo(int row);
  void WatchTableFile();
  void OnTableFileChanged();
  void OnCurrentChanged();
  void OnSearchChanged(const QString& text);
  void OnGridMenu(const QPoint& position);
  void OnAppend();
  void OnDelete();
  void OnCancel();
  void OnGridFocusLeft();
  // Tells the model whether the fields hold typed text not yet written, and shows
  // what a pending edit allows.
  void ShowEditState();
  // Writes what the fields hold into the pending edit; false when a value was refused.
  bool SubmitFields();
  // Runs a model operation, showing its error; false when it failed.
  template <typename Operation>
  bool Try(Operation operation);

  const Prompts& prompts_;
  UserTableModel* model_;
  UserFilterModel* filter_;
  QDataWidgetMapper* mapper_;
  QLineEdit* search_edit_;
  QPushButton* new_user_button_;
  QPushButton* delete_user_button_;
  QAction* new_user_action_;
  QAction* delete_user_action_;
  UserGrid* grid_;
  QLabel* table_error_label_;
  QGroupBox* user_group_;
  QLineEdit* id_edit_;
  QLineEdit* username_edit_;
  QLineEdit* password_edit_;
  QLineEdit* name_edit_;
  QLineEdit* home_dir_edit_;
  QPushButton* home_dir_button_;
  QGroupBox* rights_group_;
  QCheckBox* candeldir_box_;
  QCheckBox* candelfile_box_;
  QCheckBox* cancreadir_box_;
  QCheckBox* canchgdir_box_;
  QCheckBox* canupload_box_;
  QCheckBox* candownl_box_;
  QPushButton* apply_button_;
  std::vector<SizedField> sized_fields_;
  app::UserTable& table_;
  QFileSystemWatcher* table_watcher_;
  // One reading of the table a while after notifications of the window's own saves.
  QTimer* recheck_timer_;
  QString table_file_;
  bool refused_ = false;
  bool syncing_grid_ = false;
};

}  // namespace quillbox::ui
