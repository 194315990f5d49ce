#include "ui/sized_button.h"

#include <QStyle>
#include <QStyleOptionButton>

namespace quillbox::ui {

SizedButton::SizedButton(const QString& caption, QSize design_size, QWidget* parent)
    : QPushButton(caption, parent), design_size_(design_size) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize SizedButton::sizeHint() const {
  QStyleOptionButton option;
  initStyleOption(&option);
  option.rect = QRect(QPoint(), design_size_);
  // The style's own frame and padding around the caption, at the design size.
  const QSize room = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this).size();
  const QSize caption = fontMetrics().size(Qt::TextShowMnemonic, text());
  return design_size_.expandedTo(design_size_ - room + caption);
}

}  // namespace quillbox::ui
