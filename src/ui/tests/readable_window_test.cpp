#include <QAbstractItemView>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTabWidget>

#include "ui/about_page.h"
#include "ui/quillbox_icon.h"
#include "ui/tests/window_fixture.h"

namespace quillbox::ui {
namespace {

using testing::WindowTest;

// The controls a person reads or operates, without the toolkit's own parts inside a
// composite control (a grid's headers, a field's clear button).
std::vector<QWidget*> Controls(QWidget& window) {
  std::vector<QWidget*> controls;
  for (QWidget* widget : window.findChildren<QWidget*>()) {
    if (!widget->isVisible()) continue;
    bool inside_composite = false;
    for (QWidget* up = widget->parentWidget(); up != nullptr && up != &window;
         up = up->parentWidget()) {
      if (qobject_cast<QAbstractScrollArea*>(up) != nullptr ||
          qobject_cast<QTabBar*>(up) != nullptr || qobject_cast<QLineEdit*>(up) != nullptr) {
        inside_composite = true;
      }
    }
    if (inside_composite) continue;
    if (qobject_cast<QLabel*>(widget) || qobject_cast<QAbstractButton*>(widget) ||
        qobject_cast<QLineEdit*>(widget) || qobject_cast<QGroupBox*>(widget) ||
        qobject_cast<QAbstractScrollArea*>(widget) || qobject_cast<QTabBar*>(widget) ||
        qobject_cast<LogoImage*>(widget)) {
      controls.push_back(widget);
    }
  }
  return controls;
}

QString Describe(const QWidget* widget) {
  QString text;
  if (auto* label = qobject_cast<const QLabel*>(widget)) text = label->text();
  if (auto* button = qobject_cast<const QAbstractButton*>(widget)) text = button->text();
  return QStringLiteral("%1 %2 \"%3\"")
      .arg(widget->metaObject()->className(), widget->objectName(), text);
}

// Whether `widget` shows all of its caption: a button's caption fits the room its
// style leaves inside the frame; a label or check box is as large as it asks to be.
bool ShowsItsCaption(const QWidget* widget) {
  if (auto* button = qobject_cast<const QPushButton*>(widget)) {
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    const QRect room =
        button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
    const QSize caption = button->fontMetrics().size(Qt::TextShowMnemonic, button->text());
    return caption.width() <= room.width() && caption.height() <= room.height();
  }
  if (auto* tabs = qobject_cast<const QTabBar*>(widget)) {
    for (int i = 0; i < tabs->count(); ++i) {
      const QSize caption = tabs->fontMetrics().size(Qt::TextShowMnemonic, tabs->tabText(i));
      if (tabs->tabRect(i).width() < caption.width() ||
          tabs->tabRect(i).bottom() >= tabs->height()) {
        return false;
      }
    }
    return true;
  }
  if (auto* label = qobject_cast<const QLabel*>(widget); label != nullptr && label->wordWrap()) {
    return true;
  }
  // A scrolled view shows what fits and scrolls to the rest.
  if (qobject_cast<const QAbstractScrollArea*>(widget) != nullptr) return true;
  const QSize needed = widget->minimumSizeHint();
  return widget->width() >= needed.width() && widget->height() >= needed.height();
}

// What a person cannot read in the tab shown: a control cut off by the window's edge
// or by its own size, two controls over each other.
QStringList Unreadable(QWidget& window) {
  QStringList faults;
  const std::vector<QWidget*> controls = Controls(window);
  const auto on_window = [&window](const QWidget* widget) {
    return QRect(widget->mapTo(&window, QPoint(0, 0)), widget->size());
  };
  for (size_t i = 0; i < controls.size(); ++i) {
    const QRect area = on_window(controls[i]);
    if (!window.rect().contains(area)) faults << Describe(controls[i]) + " leaves the window";
    if (!ShowsItsCaption(controls[i])) faults << Describe(controls[i]) + " is cut short";
    for (size_t j = i + 1; j < controls.size(); ++j) {
      if (controls[i]->isAncestorOf(controls[j]) || controls[j]->isAncestorOf(controls[i])) {
        continue;
      }
      if (area.intersects(on_window(controls[j]))) {
        faults << Describe(controls[i]) + " overlaps " + Describe(controls[j]);
      }
    }
  }
  return faults;
}

// The font of a desktop at `dpi` dots per inch, with the window's 9 points.
class FontSizeTest : public WindowTest, public ::testing::WithParamInterface<int> {
 protected:
  FontSizeTest() : saved_font_(QApplication::font()) {
    QFont font = saved_font_;
    font.setPointSizeF(9.0 * GetParam() / 96.0);
    QApplication::setFont(font);
  }
  ~FontSizeTest() override {
    window_.reset();
    QApplication::setFont(saved_font_);
  }

 private:
  QFont saved_font_;
};

// Every caption shows whole and no control covers another, on every tab, whatever
// the font; dragged as small as it goes, the window stops at what its content needs.
TEST_P(FontSizeTest, EveryTabIsReadable) {
  CreateTable({{"alice", "secret"}, {"bob", "secret"}});
  MainWindow& window = Open();
  auto* tabs = Find<QTabWidget>("tabs");
  const auto check_every_tab = [&](const char* when) {
    for (int tab = 0; tab < tabs->count(); ++tab) {
      SCOPED_TRACE(when + (" on tab " + tabs->tabText(tab).toStdString()));
      tabs->setCurrentIndex(tab);
      QCoreApplication::processEvents();
      const QStringList faults = Unreadable(window);
      EXPECT_TRUE(faults.isEmpty()) << faults.join('\n').toStdString();
    }
  };
  check_every_tab("as opened");
  window.resize(1, 1);
  QCoreApplication::processEvents();
  EXPECT_EQ(window.minimumSizeHint(), window.size());
  check_every_tab("dragged to its least size");
  // The grid still shows a row, however small the window.
  tabs->setCurrentIndex(1);
  QCoreApplication::processEvents();
  auto* grid = Find<QAbstractItemView>("user_grid");
  EXPECT_TRUE(grid->viewport()->rect().contains(grid->visualRect(grid->model()->index(0, 0))));
}

INSTANTIATE_TEST_SUITE_P(Dpi, FontSizeTest, ::testing::Values(96, 120, 144),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "dpi";
                         });

// The password field looks as the fields beside it do: same line, same height, the
// desktop's own drawing (a style sheet drew it otherwise).
TEST_F(WindowTest, PasswordFieldLooksLikeItsNeighbours) {
  CreateTable({{"alice", "secret"}});
  Open();
  Find<QTabWidget>("tabs")->setCurrentIndex(1);
  QCoreApplication::processEvents();
  auto* password = Find<QLineEdit>("password_edit");
  auto* user = Find<QLineEdit>("username_edit");
  EXPECT_EQ(user->y(), password->y());
  EXPECT_EQ(user->height(), password->height());
  EXPECT_TRUE(password->styleSheet().isEmpty());
  auto* mask = qobject_cast<QProxyStyle*>(password->style());
  ASSERT_NE(nullptr, mask);
  EXPECT_EQ(user->style()->name(), mask->baseStyle()->name());
  EXPECT_EQ(user->font(), password->font());
}

// The picture is painted for the screen's resolution: on a screen with two device
// pixels to each of the window's, it has the detail of a picture twice its size.
TEST_F(WindowTest, AboutPictureIsDrawnAtTheDevicePixelRatio) {
  CreateTable({});
  Open();
  Find<QTabWidget>("tabs")->setCurrentIndex(2);
  QCoreApplication::processEvents();
  auto* logo = Find<LogoImage>("logo_image");
  ASSERT_EQ(QSize(29, 31), logo->size());
  QImage painted(logo->size() * 2, QImage::Format_ARGB32_Premultiplied);
  painted.setDevicePixelRatio(2);
  painted.fill(Qt::transparent);
  logo->render(&painted, QPoint(), QRegion(), QWidget::DrawChildren);
  const QImage drawn = QuillboxPixmap(logo->width(), logo->height(), 2)
                           .toImage()
                           .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  EXPECT_EQ(drawn.size(), painted.size());
  EXPECT_TRUE(drawn == painted);
  // Not the picture of the window's own size, blown up.
  const QImage blown_up = QuillboxPixmap(logo->width(), logo->height())
                              .toImage()
                              .scaled(painted.size())
                              .convertToFormat(QImage::Format_ARGB32_Premultiplied);
  EXPECT_FALSE(blown_up == painted);
}

}  // namespace
}  // namespace quillbox::ui
