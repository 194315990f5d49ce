#include "ui/user_table_model.h"

#include <algorithm>
#include <stdexcept>

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include "app/password_hash.h"
#include "app/user_record.h"
#include "dbf/dbf_table.h"

namespace quillbox::ui {

namespace {

using app::kFullNameField;
using app::kHomeDirField;
using app::kIdField;
using app::kPasswordField;
using app::kUserNameField;

std::runtime_error Refusal(const QString& message) {
  return std::runtime_error(message.toStdString());
}

bool IsRightField(const QString& name) {
  return std::any_of(app::kRights.begin(), app::kRights.end(), [&name](app::Right right) {
    return name == QLatin1String(app::RightField(right));
  });
}

// Names are stored in the table's code page, as other dBase programs read them; a
// home directory and a password are bytes the server uses as they are.
bool IsCodePageText(const QString& name) {
  return name == QLatin1String(kUserNameField) || name == QLatin1String(kFullNameField);
}

// "True" or "False" for what a check box or a typed word means; empty when neither.
QString RightText(const QVariant& value) {
  if (value.typeId() == QMetaType::Bool) return value.toBool() ? "True" : "False";
  const QString text = value.toString().trimmed();
  if (text.isEmpty()) return {};
  if (QStringLiteral("TRUE").startsWith(text.toUpper())) return "True";
  if (QStringLiteral("FALSE").startsWith(text.toUpper())) return "False";
  return {};
}

}  // namespace

UserTableModel::UserTableModel(app::UserTable& table, QObject* parent)
    : QAbstractTableModel(parent),
      table_(table),
      hash_password_([&table](const std::string& password, size_t width) {
        return app::HashPassword(password, width, table.PasswordCost());
      }) {
  Reload();
}

void UserTableModel::Reload() {
  beginResetModel();
  field_names_.clear();
  widths_.clear();
  rec_nos_.clear();
  stored_.clear();
  pending_.clear();
  changed_columns_.clear();
  current_row_ = -1;
  editing_ = inserting_ = false;
  can_modify_ = false;
  try {
    app::UserTableLock lock(table_);
    dbf::DbfTable& cursor = lock.WindowCursor();
    if (cursor.Active()) {
      cursor.Cancel();
      for (const auto& field : cursor.Fields()) {
        field_names_ << QString::fromStdString(field->FieldName());
        // Only character fields have a width to respect; the codec checks the others.
        widths_.push_back(field->DataType() == dbf::FieldType::String ? field->Size() : -1);
      }
      code_page_ = cursor.File()->UseCodePage();
      can_modify_ = cursor.CanModify();
      for (cursor.First(); !cursor.Eof(); cursor.Next()) {
        rec_nos_.push_back(static_cast<uint32_t>(cursor.RecNo()));
        stored_.push_back(ReadCurrent(cursor));
      }
      if (!stored_.empty()) ShowRecord(cursor, 0);
    }
    open_error_.clear();
  } catch (const std::exception& error) {
    open_error_ = QString::fromStdString(error.what());
    field_names_.clear();
    rec_nos_.clear();
    stored_.clear();
  }
  endResetModel();
  emit CurrentChanged();
}

QString UserTableModel::EditRefusal() const {
  if (field_names_.isEmpty()) {
    return tr("La tabella utenti non è disponibile: nessuna modifica è possibile.") +
           (open_error_.isEmpty() ? QString() : "\n" + open_error_);
  }
  if (!can_modify_) {
    return tr("La tabella utenti è in sola lettura: nessuna modifica è possibile.");
  }
  return {};
}

int UserTableModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  return static_cast<int>(stored_.size()) + (inserting_ ? 1 : 0);
}

int UserTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(field_names_.size());
}

QVariant UserTableModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid)) return {};
  if (role != Qt::DisplayRole && role != Qt::EditRole) return {};
  const bool pending = Editing() && index.row() == current_row_;
  const QString& value = pending ? pending_[index.column()]
                                 : stored_[static_cast<size_t>(index.row())][index.column()];
  // Neither a stored password nor its hash is ever shown: one mask character each.
  if (role == Qt::DisplayRole && index.column() == Column(kPasswordField)) {
    return QString(value.size(), QLatin1Char('*'));
  }
  return value;
}

Qt::ItemFlags UserTableModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags flags = QAbstractTableModel::flags(index);
  if (index.isValid() && can_modify_) flags |= Qt::ItemIsEditable;
  return flags;
}

QVariant UserTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (role != Qt::DisplayRole) return {};
  if (orientation == Qt::Vertical)
    return QAbstractTableModel::headerData(section, orientation, role);
  if (section < 0 || section >= field_names_.size()) return {};
  return field_names_[section];
}

int UserTableModel::Column(const char* field_name) const {
  return static_cast<int>(field_names_.indexOf(QLatin1String(field_name)));
}

bool UserTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::EditRole || !checkIndex(index, CheckIndexOption::IndexIsValid)) return false;
  try {
    MoveTo(index.row());
    Assign(index.column(), value);
    return true;
  } catch (const std::exception& error) {
    emit ErrorRaised(QString::fromStdString(error.what()));
    return false;
  }
}

void UserTableModel::CheckEditable() const {
  const QString refusal = EditRefusal();
  if (!refusal.isEmpty()) throw Refusal(refusal);
}

std::string UserTableModel::ToStored(int column, const QString& text) const {
  const QString& name = field_names_[column];
  std::string bytes = text.toStdString();
  if (IsCodePageText(name)) {
    const std::optional<std::string> converted = app::ToTableText(bytes, code_page_);
    if (!converted) {
      throw Refusal(
          tr("%1 contiene caratteri che la tabella utenti non può memorizzare.").arg(name));
    }
    bytes = *converted;
  }
  const int width = widths_[static_cast<size_t>(column)];
  if (width >= 0 && bytes.size() > static_cast<size_t>(width)) {
    throw Refusal(tr("%1 è troppo lungo: al massimo %2 byte.").arg(name).arg(width));
  }
  return bytes;
}

void UserTableModel::Assign(int column, const QVariant& value) {
  CheckEditable();
  const QString& name = field_names_[column];
  QString text = value.toString();
  if (IsRightField(name)) {
    text = RightText(value);
    if (text.isEmpty()) throw Refusal(tr("%1 vale True o False.").arg(name));
  }
  const QString& current = Editing() ? pending_[column] : stored_[current_row_][column];
  if (text == current) return;
  const std::string stored = ToStored(column, text);
  {
    app::UserTableLock lock(table_);
    dbf::DbfTable& cursor = lock.WindowCursor();
    if (!Editing()) {
      cursor.Edit();
      editing_ = true;
      pending_ = ReadCurrent(cursor);
    }
    cursor.Fields()[static_cast<size_t>(column)]->SetAsString(stored);
  }
  pending_[column] = text;
  changed_columns_.insert(column);
  emit dataChanged(index(current_row_, 0), index(current_row_, columnCount() - 1));
  emit CurrentChanged();
}

QStringList UserTableModel::ReadCurrent(dbf::DbfTable& cursor) const {
  QStringList values;
  for (const auto& field : cursor.Fields()) {
    const std::string text = field->AsString();
    values << QString::fromStdString(IsCodePageText(QString::fromStdString(field->FieldName()))
                                         ? app::FromTableText(text, code_page_)
                                         : text);
  }
  return values;
}

void UserTableModel::ShowRecord(dbf::DbfTable& cursor, int row) {
  current_row_ = row;
  if (row >= 0 && row <= LastRow()) cursor.SetRecNo(static_cast<int>(rec_nos_[row]));
}

void UserTableModel::MoveTo(int row) {
  // Views move their current row while rows go; the model places it itself then.
  if (reshaping_ || row == current_row_ || row < 0 || row >= rowCount()) return;
  Save();
  {
    app::UserTableLock lock(table_);
    ShowRecord(lock.WindowCursor(), row);
  }
  emit CurrentChanged();
}

void UserTableModel::Validate() const {
  auto value = [this](const char* field) {
    const int column = Column(field);
    return column < 0 ? QString() : pending_[column].trimmed();
  };
  // What this edit changed must make sense; a whole new record is checked field by field.
  auto changed = [this](const char* field) {
    return inserting_ || changed_columns_.count(Column(field)) != 0;
  };
  const QString user_name = value(kUserNameField);
  if (user_name.isEmpty()) throw Refusal(tr("Il nome utente non può essere vuoto."));
  if (value(kPasswordField).isEmpty()) throw Refusal(tr("La password non può essere vuota."));
  if (changed(kUserNameField)) {
    // Logins find a user whatever the case of the name: two spellings would be one user.
    const int column = Column(kUserNameField);
    for (size_t row = 0; row < stored_.size(); ++row) {
      if (static_cast<int>(row) != current_row_ &&
          stored_[row][column].trimmed().compare(user_name, Qt::CaseInsensitive) == 0) {
        throw Refusal(tr("Esiste già un utente di nome \"%1\".").arg(user_name));
      }
    }
  }
  static const QRegularExpression kNumber("^[0-9]+$");
  if (changed(kIdField) && !kNumber.match(value(kIdField)).hasMatch()) {
    throw Refusal(tr("L'ID deve essere un numero: \"%1\".").arg(value(kIdField)));
  }
  if (changed(kHomeDirField)) {
    const QString home = pending_[Column(kHomeDirField)];
    if (!QDir::isAbsolutePath(home) || home != home.trimmed()) {
      throw Refusal(tr("La cartella home deve essere un percorso assoluto: \"%1\".").arg(home));
    }
    if (!QFileInfo(home).isDir()) {
      throw Refusal(tr("La cartella home \"%1\" non esiste.").arg(home));
    }
  }
}

void UserTableModel::Save() {
  if (!Editing()) return;
  if (changed_columns_.empty() && !inserting_) return Cancel();
  Validate();
  const int password_column = Column(kPasswordField);
  std::string hash;
  if (changed_columns_.count(password_column) != 0) {
    // Hashed outside the lock: it is slow by design and logins wait for the lock.
    const std::string password = pending_[password_column].toStdString();
    if (!app::IsPasswordHash(password)) {
      hash = hash_password_(password, static_cast<size_t>(widths_[password_column]));
    }
  }
  QStringList saved;
  uint32_t rec_no = 0;
  {
    app::UserTableLock lock(table_);
    dbf::DbfTable& cursor = lock.WindowCursor();
    if (!hash.empty()) {
      cursor.Fields()[static_cast<size_t>(password_column)]->SetAsString(hash);
      pending_[password_column] = QString::fromStdString(hash);
    }
    cursor.Post();
    rec_no = static_cast<uint32_t>(cursor.RecNo());
    saved = ReadCurrent(cursor);
  }
  if (inserting_) {
    rec_nos_.push_back(rec_no);
    stored_.push_back(saved);
  } else {
    stored_[current_row_] = saved;
  }
  editing_ = inserting_ = false;
  changed_columns_.clear();
  emit dataChanged(index(current_row_, 0), index(current_row_, columnCount() - 1));
  emit CurrentChanged();
}

void UserTableModel::DropEdit(dbf::DbfTable& cursor) {
  cursor.Cancel();
  editing_ = false;
  changed_columns_.clear();
}

void UserTableModel::Cancel() {
  if (!Editing()) return;
  const bool dropped_row = inserting_;
  {
    app::UserTableLock lock(table_);
    dbf::DbfTable& cursor = lock.WindowCursor();
    DropEdit(cursor);
    if (dropped_row) {
      const int row = current_row_;
      reshaping_ = true;
      beginRemoveRows({}, row, row);
      inserting_ = false;
      endRemoveRows();
      reshaping_ = false;
      ShowRecord(cursor, LastRow());
    }
  }
  if (!dropped_row && current_row_ >= 0) {
    emit dataChanged(index(current_row_, 0), index(current_row_, columnCount() - 1));
  }
  emit CurrentChanged();
}

void UserTableModel::AppendRow() {
  CheckEditable();
  if (inserting_) return;
  Save();
  long long next_id = 1;
  const int id_column = Column(kIdField);
  for (const QStringList& row : stored_) {
    bool ok = false;
    const long long id = row[id_column].trimmed().toLongLong(&ok);
    if (ok) next_id = std::max(next_id, id + 1);
  }
  const int row = static_cast<int>(stored_.size());
  beginInsertRows({}, row, row);
  {
    app::UserTableLock lock(table_);
    dbf::DbfTable& cursor = lock.WindowCursor();
    cursor.Append();
    // A new user gets the next free number and no rights until they are ticked.
    cursor.FieldByName(kIdField)->SetAsString(std::to_string(next_id));
    for (app::Right right : app::kRights) {
      cursor.FieldByName(app::RightField(right))->SetAsString("False");
    }
    pending_ = ReadCurrent(cursor);
    inserting_ = true;
    current_row_ = row;
  }
  endInsertRows();
  emit CurrentChanged();
}

void UserTableModel::DeleteCurrentRow() {
  CheckEditable();
  if (inserting_) return Cancel();
  if (current_row_ < 0) return;
  const int row = current_row_;
  {
    app::UserTableLock lock(table_);
    dbf::DbfTable& cursor = lock.WindowCursor();
    DropEdit(cursor);
    cursor.Delete();
    reshaping_ = true;
    beginRemoveRows({}, row, row);
    rec_nos_.erase(rec_nos_.begin() + row);
    stored_.erase(stored_.begin() + row);
    endRemoveRows();
    reshaping_ = false;
    ShowRecord(cursor, std::min(row, LastRow()));
  }
  emit CurrentChanged();
}

}  // namespace quillbox::ui
