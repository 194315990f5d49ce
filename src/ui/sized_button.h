#pragma once

#include <QPushButton>
#include <QSize>

namespace quillbox::ui {

// A push button of the window design's size that grows, never shrinks, to show its
// whole caption in the window's font.
class SizedButton : public QPushButton {
  Q_OBJECT

 public:
  SizedButton(const QString& caption, QSize design_size, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 private:
  QSize design_size_;
};

}  // namespace quillbox::ui
