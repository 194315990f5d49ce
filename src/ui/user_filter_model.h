#pragma once

#include <QSortFilterProxyModel>
#include <QString>

namespace quillbox::ui {

class UserTableModel;

// The grid's view of the users: only those whose user name or full name holds the
// search text (in any letter case), in the order of the column the administrator
// sorts by, or in table order. The row of a pending edit always stays in view, so
// that an edit never vanishes while it is typed. The table's own order is never
// changed. UI thread only; `users` must outlive the filter.
class UserFilterModel : public QSortFilterProxyModel {
  Q_OBJECT

 public:
  explicit UserFilterModel(UserTableModel& users, QObject* parent = nullptr);

  void SetSearchText(const QString& text);
  const QString& SearchText() const noexcept { return search_text_; }

 protected:
  bool filterAcceptsRow(int source_row, const QModelIndex& source_parent) const override;
  bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;

 private:
  UserTableModel& users_;
  QString search_text_;
};

}  // namespace quillbox::ui
