#include "ui/user_grid.h"

#include <QKeyEvent>
#include <QLineEdit>

namespace quillbox::ui {

void MaskWithStars(QLineEdit& edit) {
  edit.setEchoMode(QLineEdit::Password);
  edit.setStyleSheet(QStringLiteral("lineedit-password-character: 42"));
}

QWidget* PasswordDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) const {
  QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
  if (auto* line = qobject_cast<QLineEdit*>(editor)) MaskWithStars(*line);
  return editor;
}

UserGrid::UserGrid(QWidget* parent)
    : QTableView(parent), password_delegate_(new PasswordDelegate(this)) {}

void UserGrid::SetPasswordColumn(int column) {
  if (column == password_column_) return;
  if (password_column_ >= 0) setItemDelegateForColumn(password_column_, nullptr);
  password_column_ = column;
  if (column >= 0) setItemDelegateForColumn(column, password_delegate_);
}

void UserGrid::keyPressEvent(QKeyEvent* event) {
  const bool last_row = model() != nullptr && currentIndex().row() == model()->rowCount() - 1;
  if (event->key() == Qt::Key_Insert && event->modifiers() == Qt::NoModifier) {
    emit AppendRequested();
  } else if (event->key() == Qt::Key_Delete && event->modifiers() == Qt::ControlModifier) {
    emit DeleteRequested();
  } else if (event->key() == Qt::Key_Escape) {
    emit CancelRequested();
  } else if (event->key() == Qt::Key_Down && event->modifiers() == Qt::NoModifier &&
             (last_row || model()->rowCount() == 0)) {
    emit AppendRequested();
  } else {
    QTableView::keyPressEvent(event);
  }
}

void UserGrid::focusOutEvent(QFocusEvent* event) {
  QTableView::focusOutEvent(event);
  // An open cell editor takes the focus from the grid without leaving it.
  if (state() != EditingState) emit FocusLeft();
}

}  // namespace quillbox::ui
