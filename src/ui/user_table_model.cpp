#include "ui/user_table_model.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include <QMetaObject>

#include "app/password_hash.h"
#include "app/user_record.h"
#include "app/user_rules.h"
#include "ui/user_rule_wording.h"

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

bool IsRightField(const QString& name) { return app::RightByName(name.toStdString()).has_value(); }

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

void UserTableModel::Reload(const QString& unavailable) {
  unavailable_ = unavailable;
  Load({}, 0);
}

void UserTableModel::Load(const QString& keep_user, int keep_row) {
  app::UserTableContents contents;
  QString failure;
  try {
    contents = table_.ReadAll();
  } catch (const app::UserTableError&) {
    failure = unavailable_;  // not open: the start-up said why
  } catch (const std::exception& error) {
    failure = unavailable_.isEmpty()
                  ? tr("La tabella utenti non si può leggere: %1").arg(error.what())
                  : unavailable_;
  }
  beginResetModel();
  field_names_.clear();
  widths_ = contents.text_widths;
  for (const std::string& name : contents.field_names) field_names_ << QString::fromStdString(name);
  code_page_ = contents.code_page;
  can_modify_ = contents.can_modify;
  rows_ = std::move(contents.rows);
  stored_.clear();
  for (const app::UserRow& row : rows_) stored_.push_back(Displayed(row));
  unavailable_ = failure;
  pending_.clear();
  changed_columns_.clear();
  typed_ahead_ = false;
  editing_ = inserting_ = false;
  refresh_pending_ = false;
  current_row_ = stored_.empty() ? -1 : std::clamp(keep_row, 0, LastRow());
  const int name_column = Column(kUserNameField);
  for (int row = 0; !keep_user.isEmpty() && name_column >= 0 && row <= LastRow(); ++row) {
    if (stored_[row][name_column].trimmed().compare(keep_user, Qt::CaseInsensitive) == 0) {
      current_row_ = row;
      break;
    }
  }
  endResetModel();
  emit Reloaded();
  emit CurrentChanged();
}

void UserTableModel::Refresh() {
  if (Editing()) {
    refresh_pending_ = true;
    return;
  }
  refresh_pending_ = false;
  try {
    const app::UserTableContents contents = table_.ReadAll();
    QStringList names;
    for (const std::string& name : contents.field_names) names << QString::fromStdString(name);
    if (names == field_names_ && contents.rows == rows_ && contents.can_modify == can_modify_) {
      return;
    }
  } catch (const std::exception&) {
    // Load shows why the table cannot be read.
  }
  Load(CurrentUserName(), current_row_);
}

void UserTableModel::RefreshLater() {
  if (!refresh_pending_) return;
  // Not from inside the save or cancel: its caller may still be placing rows.
  QMetaObject::invokeMethod(this, &UserTableModel::Refresh, Qt::QueuedConnection);
}

QString UserTableModel::EditRefusal() const {
  if (field_names_.isEmpty()) {
    return tr("La tabella utenti non è disponibile: nessuna modifica è possibile.") +
           (unavailable_.isEmpty() ? QString() : "\n" + unavailable_);
  }
  if (!can_modify_) {
    return tr("La tabella utenti è in sola lettura: nessuna modifica è possibile.");
  }
  return {};
}

QString UserTableModel::CurrentUserName() const {
  const int column = Column(kUserNameField);
  if (column < 0 || current_row_ < 0 || current_row_ > LastRow()) return {};
  return stored_[static_cast<size_t>(current_row_)][column].trimmed();
}

int UserTableModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  return static_cast<int>(stored_.size()) + (inserting_ ? 1 : 0);
}

int UserTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(field_names_.size());
}

QString UserTableModel::EditText(int row, int column) const {
  const bool pending = Editing() && row == current_row_;
  if (column == Column(kPasswordField)) {
    // Only a password typed in this edit is handed back, never a stored one.
    return pending && changed_columns_.count(column) != 0 ? pending_[column] : QString();
  }
  return pending ? pending_[column] : stored_[static_cast<size_t>(row)][column];
}

QVariant UserTableModel::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid)) return {};
  if (role == Qt::EditRole) return EditText(index.row(), index.column());
  if (role != Qt::DisplayRole) return {};
  const bool pending = Editing() && index.row() == current_row_;
  const QString& value = pending ? pending_[index.column()]
                                 : stored_[static_cast<size_t>(index.row())][index.column()];
  // One mask for every password: its length tells nothing either.
  if (index.column() == Column(kPasswordField)) {
    return value.isEmpty() ? QString() : QString::fromLatin1(kPasswordMask);
  }
  return value;
}

Qt::ItemFlags UserTableModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags flags = QAbstractTableModel::flags(index);
  if (index.isValid() && can_modify_) flags |= Qt::ItemIsEditable;
  return flags;
}

QVariant UserTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation == Qt::Vertical) {
    // The row of a pending edit is marked where its number stands: at a glance the
    // administrator sees what Applica would save and Escape would drop.
    const bool marked = section == current_row_ && (inserting_ || HasChanges());
    if (marked && role == Qt::DisplayRole) {
      return QString::fromUtf16(inserting_ ? kNewMark : kEditedMark);
    }
    if (marked && role == Qt::ToolTipRole) {
      return inserting_ ? tr("Nuovo utente non salvato: Applica lo salva, Esc lo annulla.")
                        : tr("Modifica non salvata: Applica la salva, Esc la annulla.");
    }
    if (role != Qt::DisplayRole) return {};
    return QAbstractTableModel::headerData(section, orientation, role);
  }
  if (role != Qt::DisplayRole) return {};
  if (section < 0 || section >= field_names_.size()) return {};
  return field_names_[section];
}

int UserTableModel::Column(const char* field_name) const {
  return static_cast<int>(field_names_.indexOf(QLatin1String(field_name)));
}

bool UserTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  // A view commits an open editor while rows come and go: that row is being placed.
  if (reshaping_) return false;
  if (role != Qt::EditRole || !checkIndex(index, CheckIndexOption::IndexIsValid)) return false;
  try {
    MoveTo(index.row());
    if (index.row() != current_row_) return false;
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
  const QString current = EditText(current_row_, column);
  if (text == current) return;
  // A right left blank (or unknown) by another program shows as an unticked box:
  // the box handed back unticked changes nothing, and a move must not write the record.
  if (IsRightField(name) && text == QLatin1String("False") && RightText(current).isEmpty()) {
    return;
  }
  const bool password = column == Column(kPasswordField);
  if (!Editing()) {
    editing_ = true;
    pending_ = stored_[static_cast<size_t>(current_row_)];
  }
  if (password && text.isEmpty() && !inserting_) {
    // An emptied password field keeps the stored password.
    pending_[column] = stored_[static_cast<size_t>(current_row_)][column];
    changed_columns_.erase(column);
  } else {
    if (!password) ToStored(column, text);  // refuses what the field cannot hold
    pending_[column] = text;
    changed_columns_.insert(column);
  }
  emit dataChanged(index(current_row_, 0), index(current_row_, columnCount() - 1));
  MarkCurrentRow();
  emit CurrentChanged();
}

void UserTableModel::SetTypedAhead(bool typed) {
  if (typed == typed_ahead_ || current_row_ < 0 || !EditRefusal().isEmpty()) return;
  if (typed && !Editing()) {
    editing_ = true;
    pending_ = stored_[static_cast<size_t>(current_row_)];
  }
  typed_ahead_ = typed;
  // Only the header: the fields must keep what is being typed, and a data change of
  // the row would refill them from the model.
  MarkCurrentRow();
  emit CurrentChanged();
}

void UserTableModel::MarkCurrentRow() {
  if (current_row_ >= 0 && current_row_ < rowCount()) {
    emit headerDataChanged(Qt::Vertical, current_row_, current_row_);
  }
}

QStringList UserTableModel::Displayed(const app::UserRow& row) const {
  QStringList values;
  for (size_t column = 0; column < row.values.size(); ++column) {
    const std::string& text = row.values[column];
    values << QString::fromStdString(IsCodePageText(field_names_[static_cast<int>(column)])
                                         ? app::FromTableText(text, code_page_)
                                         : text);
  }
  return values;
}

void UserTableModel::MoveTo(int row) {
  // Views move their current row while rows go; the model places it itself then.
  if (reshaping_ || row == current_row_ || row < 0 || row >= rowCount()) return;
  Save();
  typed_ahead_ = false;
  current_row_ = row;
  emit CurrentChanged();
}

void UserTableModel::Validate() const {
  auto value = [this](const char* field) {
    const int column = Column(field);
    return column < 0 ? QString() : pending_[column];
  };
  // The name and password must stand whatever was edited; otherwise what this edit
  // changed must make sense, and a whole new record is checked field by field.
  std::map<std::string, std::string> checked = {
      {kUserNameField, value(kUserNameField).toStdString()},
      {kPasswordField, value(kPasswordField).toStdString()}};
  for (const char* field : {kIdField, kHomeDirField}) {
    if (inserting_ || changed_columns_.count(Column(field)) != 0) {
      checked[field] = value(field).toStdString();
    }
  }
  try {
    app::CheckUserFields(checked);
  } catch (const app::UserRuleError& error) {
    throw Refusal(UserRuleWording(error));
  }
  if (inserting_ || changed_columns_.count(Column(kUserNameField)) != 0) {
    // Logins find a user whatever the case of the name: two spellings would be one user.
    const QString user_name = value(kUserNameField).trimmed();
    const int column = Column(kUserNameField);
    for (size_t row = 0; row < stored_.size(); ++row) {
      if (static_cast<int>(row) != current_row_ &&
          stored_[row][column].trimmed().compare(user_name, Qt::CaseInsensitive) == 0) {
        throw Refusal(tr("Esiste già un utente di nome \"%1\". Scegli un altro nome oppure "
                         "annulla la modifica con Esc.")
                          .arg(user_name));
      }
    }
  }
}

void UserTableModel::Save() {
  if (!Editing()) return;
  if (changed_columns_.empty() && !inserting_) return Cancel();
  Validate();
  std::map<int, std::string> changes;
  for (int column = 0; column < columnCount(); ++column) {
    if (inserting_ || changed_columns_.count(column) != 0) {
      changes[column] = ToStored(column, pending_[column]);
    }
  }
  const int password_column = Column(kPasswordField);
  if (const auto password = changes.find(password_column);
      password != changes.end() && !app::IsPasswordHash(password->second)) {
    // Slow by design; no lock is held here.
    password->second =
        hash_password_(password->second, static_cast<size_t>(widths_[password_column]));
  }
  app::UserRow saved;
  const QString user_name = pending_[Column(kUserNameField)].trimmed();
  try {
    saved = table_.WriteRecord(inserting_ ? 0 : rows_[static_cast<size_t>(current_row_)].rec_no,
                               changes);
  } catch (const app::DuplicateUserError&) {
    throw Refusal(tr("Esiste già un utente di nome \"%1\" (aggiunto da un altro programma). "
                     "Scegli un altro nome oppure annulla la modifica con Esc.")
                      .arg(user_name));
  } catch (const app::UserRuleError& error) {
    // The home went away between the check and the write.
    throw Refusal(UserRuleWording(error));
  } catch (const app::UserGoneError&) {
    throw Refusal(tr("L'utente \"%1\" è stato eliminato da un altro programma: la modifica non "
                     "può essere salvata. Annulla con Esc.")
                      .arg(user_name));
  }
  if (inserting_) {
    rows_.push_back(saved);
    stored_.push_back(Displayed(saved));
  } else {
    rows_[static_cast<size_t>(current_row_)] = saved;
    stored_[static_cast<size_t>(current_row_)] = Displayed(saved);
  }
  editing_ = inserting_ = false;
  changed_columns_.clear();
  typed_ahead_ = false;
  emit dataChanged(index(current_row_, 0), index(current_row_, columnCount() - 1));
  MarkCurrentRow();
  emit CurrentChanged();
  RefreshLater();
}

void UserTableModel::EndEdit() {
  editing_ = false;
  changed_columns_.clear();
  typed_ahead_ = false;
  if (!inserting_) return MarkCurrentRow();
  const int row = current_row_;
  reshaping_ = true;
  beginRemoveRows({}, row, row);
  inserting_ = false;
  endRemoveRows();
  reshaping_ = false;
  current_row_ = LastRow();
}

void UserTableModel::Cancel() {
  if (!Editing()) return;
  const bool dropped_row = inserting_;
  EndEdit();
  if (!dropped_row && current_row_ >= 0) {
    emit dataChanged(index(current_row_, 0), index(current_row_, columnCount() - 1));
  }
  emit CurrentChanged();
  RefreshLater();
}

void UserTableModel::AppendRow() {
  CheckEditable();
  if (inserting_) return;
  Save();
  const int id_column = Column(kIdField);
  std::vector<std::string> ids;
  for (const QStringList& row : stored_) ids.push_back(row[id_column].toStdString());
  const long long next_id = app::NextUserId(ids);
  const int row = static_cast<int>(stored_.size());
  reshaping_ = true;
  beginInsertRows({}, row, row);
  // A new user gets the next free number and no rights until they are ticked.
  pending_.clear();
  for (const QString& name : field_names_) pending_ << (IsRightField(name) ? "False" : "");
  pending_[id_column] = QString::number(next_id);
  changed_columns_.clear();
  typed_ahead_ = false;
  inserting_ = true;
  current_row_ = row;
  endInsertRows();
  reshaping_ = false;
  emit CurrentChanged();
}

void UserTableModel::DeleteCurrentRow() {
  CheckEditable();
  if (inserting_) return Cancel();
  if (current_row_ < 0) return;
  const int row = current_row_;
  try {
    table_.DeleteRecord(rows_[static_cast<size_t>(row)].rec_no);
  } catch (const app::UserGoneError&) {
    // Another program deleted it first: the row goes all the same.
  }
  editing_ = false;
  changed_columns_.clear();
  typed_ahead_ = false;
  reshaping_ = true;
  beginRemoveRows({}, row, row);
  rows_.erase(rows_.begin() + row);
  stored_.erase(stored_.begin() + row);
  endRemoveRows();
  reshaping_ = false;
  current_row_ = std::min(row, LastRow());
  emit CurrentChanged();
  RefreshLater();
}

}  // namespace quillbox::ui
