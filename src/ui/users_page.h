#pragma once

#include <array>

#include <QWidget>

#include "app/user_record.h"
#include "app/user_table.h"
#include "ui/prompts.h"

class QCheckBox;
class QDataWidgetMapper;
class QFileSystemWatcher;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quillbox::ui {

class UserGrid;
class UserTableModel;

// The "Utenti" tab: the grid of every user over the edit fields and rights of the
// current one, all bound to one UserTableModel. `prompts` must outlive the page.
class UsersPage : public QWidget {
  Q_OBJECT

 public:
  UsersPage(app::UserTable& table, const Prompts& prompts, QWidget* parent = nullptr);

  // Shows the table afresh (after it was opened at start-up, or failed to open:
  // `unavailable` says why for the administrator).
  void Reload(const QString& unavailable = {});
  UserTableModel& Model() noexcept { return *model_; }

  void OnApplyClick();
  void OnHomeDirClick();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void BuildFields();
  void SetTabOrder();
  void MapFields();
  std::array<QCheckBox*, app::kRights.size()> RightBoxes() const;
  void OnGridRowChanged(int row);
  void OnReloaded();
  void WatchTableFile();
  void OnTableFileChanged();
  void OnCurrentChanged();
  void OnAppend();
  void OnDelete();
  void OnCancel();
  void OnGridFocusLeft();
  // Writes what the fields hold into the pending edit; false when a value was refused.
  bool SubmitFields();
  // Runs a model operation, showing its error; false when it failed.
  template <typename Operation>
  bool Try(Operation operation);

  const Prompts& prompts_;
  UserTableModel* model_;
  QDataWidgetMapper* mapper_;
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
  QFileSystemWatcher* table_watcher_;
  QString table_file_;
  bool refused_ = false;
  bool syncing_grid_ = false;
};

}  // namespace quillbox::ui
