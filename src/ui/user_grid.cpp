#include "ui/user_grid.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QProxyStyle>

namespace quillbox::ui {

namespace {

// The desktop's style in all but the mask character. (A style sheet would pick the
// character too, but draws the field unlike the fields beside it.)
class StarMaskStyle : public QProxyStyle {
 public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* answer) const override {
    if (hint == SH_LineEdit_PasswordCharacter) return '*';
    return QProxyStyle::styleHint(hint, option, widget, answer);
  }
};

}  // namespace

void MaskWithStars(QLineEdit& edit) {
  // One style for every masked field, living as long as the application.
  static QPointer<QStyle> star_mask;
  if (star_mask.isNull()) {
    star_mask = new StarMaskStyle;
    star_mask->setParent(QCoreApplication::instance());
  }
  edit.setStyle(star_mask);
  edit.setEchoMode(QLineEdit::Password);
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

void UserGrid::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
  QTableView::closeEditor(editor, hint);
  // Escape in a cell means the whole pending edit, as everywhere in the tab.
  if (hint == QAbstractItemDelegate::RevertModelCache) emit CancelRequested();
}

void UserGrid::focusOutEvent(QFocusEvent* event) {
  QTableView::focusOutEvent(event);
  // An open cell editor takes the focus from the grid without leaving it.
  if (state() != EditingState) emit FocusLeft();
}

}  // namespace quillbox::ui
