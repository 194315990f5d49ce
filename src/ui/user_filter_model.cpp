/*
 * Filters and sorts the rows of the user table model for a view. A changed search text runs the
 * row filter again, while sorting compares cells through lessThan. Both look their columns up by
 * field name on each call, so a reload with other fields needs no update here.
 */
#include "ui/user_filter_model.h"

#include "app/user_record.h"
#include "ui/user_table_model.h"

namespace quillbox::ui {

UserFilterModel::UserFilterModel(UserTableModel& users, QObject* parent)
    : QSortFilterProxyModel(parent), users_(users) {
  setSourceModel(&users);
  setSortCaseSensitivity(Qt::CaseInsensitive);
  setSortLocaleAware(true);
}

void UserFilterModel::SetSearchText(const QString& text) {
  const QString trimmed = text.trimmed();
  // Text that differs only in outer spaces does not run the filter again.
  if (trimmed == search_text_) return;
  search_text_ = trimmed;
  invalidateFilter();
}

bool UserFilterModel::filterAcceptsRow(int source_row, const QModelIndex& source_parent) const {
  if (search_text_.isEmpty() || source_parent.isValid()) return true;
  if (source_row == users_.CurrentRow() && users_.Editing()) return true;
  for (const char* field : {app::kUserNameField, app::kFullNameField}) {
    const int column = users_.Column(field);
    // A column of -1 means the table lacks the field, which then cannot match.
    if (column >= 0 && users_.index(source_row, column)
                           .data()
                           .toString()
                           .contains(search_text_, Qt::CaseInsensitive)) {
      return true;
    }
  }
  return false;
}

bool UserFilterModel::lessThan(const QModelIndex& left, const QModelIndex& right) const {
  // IDs are numbers: 10 comes after 9.
  if (left.column() == users_.Column(app::kIdField)) {
    bool left_number = false;
    bool right_number = false;
    const qlonglong left_id = left.data().toString().trimmed().toLongLong(&left_number);
    const qlonglong right_id = right.data().toString().trimmed().toLongLong(&right_number);
    if (left_number && right_number) return left_id < right_id;
    // With "7" left and "abc" right this gives true, and swapped false, so the order stays
    // consistent. Two non-numbers fall through to the text comparison.
    if (left_number != right_number) return left_number;  // numbers before the rest
  }
  return QSortFilterProxyModel::lessThan(left, right);
}

}  // namespace quillbox::ui
