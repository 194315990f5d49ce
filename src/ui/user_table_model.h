#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <QAbstractTableModel>
#include <QString>
#include <QStringList>

#include "app/user_table.h"

namespace quillbox::ui {

// The window's view of the user table: one row per record, one column per field in
// table order, titled by the field's name. An edit of the current row stays in the
// model (edit or insert state) until Save, a move to another row, or Cancel; only a
// save or a delete reaches the table, each as one operation of app::UserTable, which
// holds the table's lock for that operation alone. So no signal of this model and no
// widget code ever runs while the lock is held.
//
// A stored password is never handed out: the password column reads as a fixed mask,
// and as empty text to an editor. What an editor writes there is a new password
// (hashed on save); empty text leaves the stored one unchanged.
//
// The operations that change the table throw std::exception with a message for the
// administrator and leave a pending edit pending. setData, which cannot throw,
// reports through ErrorRaised instead. UI thread only.
class UserTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  // Makes a stored password from a changed one; the window uses the server's hashing.
  using PasswordHasher = std::function<std::string(const std::string& password, size_t width)>;

  // What the grid shows for any stored password, whatever its length.
  static constexpr char kPasswordMask[] = "********";
  // What the row header shows for a row with unsaved changes, and for a new row.
  static constexpr char16_t kEditedMark[] = u"\u270E";
  static constexpr char16_t kNewMark[] = u"\u2731";

  explicit UserTableModel(app::UserTable& table, QObject* parent = nullptr);

  // Re-reads every record (the table was opened, or failed to open: `unavailable`
  // says why for the administrator). A pending edit is dropped.
  void Reload(const QString& unavailable = {});
  // Re-reads the table after another program may have changed it, keeping the current
  // user current. With an edit pending it waits for the save or the cancel; when
  // nothing changed, it does nothing.
  void Refresh();
  // Why the table cannot be edited ("" when it can).
  QString EditRefusal() const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

  // The column of a field, -1 when the table has none by that name.
  int Column(const char* field_name) const;
  int CurrentRow() const noexcept { return current_row_; }
  // True while the current record has a pending edit (edit or insert state).
  bool Editing() const noexcept { return editing_ || inserting_; }
  bool Inserting() const noexcept { return inserting_; }
  // A new row the administrator has not typed into.
  bool NewRowUnchanged() const noexcept {
    return inserting_ && changed_columns_.empty() && !typed_ahead_;
  }
  // True when the current row holds something a save would write: a value written
  // into the pending edit, or text typed into a field and not written yet.
  bool HasChanges() const noexcept { return !changed_columns_.empty() || typed_ahead_; }
  // Tells the model that the fields bound to the current row hold typed text that
  // differs from the pending edit. Typing starts an edit, as in any data-aware form;
  // the row is marked from the first key.
  void SetTypedAhead(bool typed);
  // The name of the current row's user as the grid shows it ("" for none).
  QString CurrentUserName() const;

  // Makes `row` current, saving a pending edit first.
  void MoveTo(int row);
  // Saves a pending edit (a changed password is hashed first); does nothing in browse
  // state. On failure the edit stays pending.
  void Save();
  // Drops a pending edit; a new row goes away.
  void Cancel();
  // Starts a new record below the last one, saving a pending edit first.
  void AppendRow();
  // Deletes the current record (a new one is dropped).
  void DeleteCurrentRow();

  void SetPasswordHasher(PasswordHasher hasher) { hash_password_ = std::move(hasher); }

 signals:
  void ErrorRaised(const QString& message);
  // The current row moved or its edit state changed.
  void CurrentChanged();
  // Every row was read afresh (Reload or a Refresh that found changes).
  void Reloaded();

 private:
  void Load(const QString& keep_user, int keep_row);
  void CheckEditable() const;
  // Writes one value into the pending edit; throws on a value the field cannot hold.
  void Assign(int column, const QVariant& value);
  void Validate() const;
  QStringList Displayed(const app::UserRow& row) const;
  std::string ToStored(int column, const QString& text) const;
  // The text an editor of `column` starts from in the current row.
  QString EditText(int row, int column) const;
  // Ends the pending edit; a new row goes away.
  void EndEdit();
  void RefreshLater();
  // Repaints the current row's mark in the grid's row header.
  void MarkCurrentRow();
  int LastRow() const { return static_cast<int>(stored_.size()) - 1; }

  app::UserTable& table_;
  PasswordHasher hash_password_;
  QStringList field_names_;
  std::vector<int> widths_;
  int code_page_ = 0;
  bool can_modify_ = false;
  QString unavailable_;
  // The records as read from the table, and as shown (names in UTF-8), in table order.
  std::vector<app::UserRow> rows_;
  std::vector<QStringList> stored_;
  int current_row_ = -1;
  bool editing_ = false;
  bool inserting_ = false;
  bool reshaping_ = false;        // rows are being inserted or removed
  bool refresh_pending_ = false;  // another program wrote while an edit was pending
  // The values of the pending edit, as shown.
  QStringList pending_;
  std::set<int> changed_columns_;
  bool typed_ahead_ = false;
};

}  // namespace quillbox::ui
