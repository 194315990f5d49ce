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
// table order, titled by the field's name. The current record of the window's cursor
// is the model's current row; an edit of it stays pending in the cursor (edit or
// insert state) until Save, a move to another row, or Cancel. Every use of the cursor
// holds UserTableLock for that one operation; password hashing runs outside it.
//
// The operations that change the table throw std::exception with a message for the
// administrator and leave a pending edit pending. setData, which cannot throw,
// reports through ErrorRaised instead. UI thread only.
class UserTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  // Makes a stored password from a changed one; the window uses the server's hashing.
  using PasswordHasher = std::function<std::string(const std::string& password, size_t width)>;

  explicit UserTableModel(app::UserTable& table, QObject* parent = nullptr);

  // Re-reads every record (the table was opened, or changed behind the window).
  // A pending edit is dropped.
  void Reload();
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
  // True while the current record is in edit or insert state.
  bool Editing() const noexcept { return editing_ || inserting_; }
  bool Inserting() const noexcept { return inserting_; }
  // A new row the administrator has not typed into.
  bool NewRowUnchanged() const noexcept { return inserting_ && changed_columns_.empty(); }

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

 private:
  void CheckEditable() const;
  // Writes one value of the current record; throws on a value the field cannot hold.
  void Assign(int column, const QVariant& value);
  void Validate() const;
  QStringList ReadCurrent(dbf::DbfTable& cursor) const;
  std::string ToStored(int column, const QString& text) const;
  void ShowRecord(dbf::DbfTable& cursor, int row);
  // Cancels the cursor's edit or insert; the caller holds the lock and removes a new row.
  void DropEdit(dbf::DbfTable& cursor);
  int LastRow() const { return static_cast<int>(stored_.size()) - 1; }

  app::UserTable& table_;
  PasswordHasher hash_password_;
  QStringList field_names_;
  std::vector<int> widths_;
  int code_page_ = 0;
  bool can_modify_ = false;
  QString open_error_;
  // Physical record numbers and stored values of the rows, in table order.
  std::vector<uint32_t> rec_nos_;
  std::vector<QStringList> stored_;
  int current_row_ = -1;
  bool editing_ = false;
  bool inserting_ = false;
  bool reshaping_ = false;  // rows are being inserted or removed
  // The values of the pending edit, as written into the cursor's record.
  QStringList pending_;
  std::set<int> changed_columns_;
};

}  // namespace quillbox::ui
