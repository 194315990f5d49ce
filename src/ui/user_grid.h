#pragma once

#include <QStyledItemDelegate>
#include <QTableView>

class QLineEdit;

namespace quillbox::ui {

// The user grid's keys, as a data grid has them: Insert or a move down from the last
// row appends a row, Ctrl+Delete deletes one, Escape (also in a cell's editor) cancels
// the pending edit.
// The view raises them as signals; the page decides.
class UserGrid : public QTableView {
  Q_OBJECT

 public:
  explicit UserGrid(QWidget* parent = nullptr);
  // The column whose cells are passwords: edited masked.
  void SetPasswordColumn(int column);

 signals:
  void AppendRequested();
  void DeleteRequested();
  void CancelRequested();
  void FocusLeft();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  QStyledItemDelegate* password_delegate_;
  int password_column_ = -1;
};

// Edits a password cell without showing what is typed, one "*" per character.
class PasswordDelegate : public QStyledItemDelegate {
  Q_OBJECT

 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const override;
};

// Masks a line edit with "*", whatever the style's own mask character.
void MaskWithStars(QLineEdit& edit);

}  // namespace quillbox::ui
