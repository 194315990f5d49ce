#include "ui/about_page.h"

#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QVBoxLayout>

#include "ui/quillbox_icon.h"

namespace quillbox::ui {

namespace {

// The page's design, in pixels at 96 dpi: the picture's size and place, where the
// product name and the version start, and where the links' line starts.
constexpr QSize kLogoSize(29, 31);
constexpr int kLogoLeft = 24;
constexpr int kLogoTop = 24;
constexpr int kProductLeft = 72;
constexpr int kProductTop = 40;
constexpr int kVersionIndent = 4;
constexpr int kVersionTop = 64;
constexpr int kLinksLeft = 8;
constexpr int kLinksTop = 120;
constexpr int kSecondLinkLeft = 144;

}  // namespace

LinkLabel::LinkLabel(const QUrl& address, QWidget* parent) : QLabel(parent), address_(address) {
  // The address without its scheme: both fit side by side on one line.
  setText(address.toString(QUrl::RemoveScheme).mid(2));
  setToolTip(address.toString());
  setStyleSheet(QStringLiteral("color: rgb(0, 128, 192)"));
  setCursor(Qt::PointingHandCursor);
  // A keyboard user reaches the links with Tab, as a mouse user clicks them.
  setFocusPolicy(Qt::StrongFocus);
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    emit Clicked();
  }
}

void LinkLabel::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      emit Clicked();
      return;
    default:
      QLabel::keyPressEvent(event);
  }
}

void LinkLabel::paintEvent(QPaintEvent* event) {
  QLabel::paintEvent(event);
  if (!hasFocus()) return;
  // A label draws no focus of its own: without this a keyboard user cannot tell which
  // link Return would open.
  QPainter painter(this);
  QStyleOptionFocusRect option;
  option.initFrom(this);
  option.backgroundColor = palette().color(QPalette::Window);
  style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
}

LogoImage::LogoImage(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize LogoImage::sizeHint() const { return kLogoSize; }

void LogoImage::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  PaintQuillbox(painter, QRectF(rect()));
}

AboutPage::AboutPage(const Prompts& prompts, QWidget* parent) : QWidget(parent), prompts_(prompts) {
  auto* logo = new LogoImage(this);
  logo->setObjectName(QStringLiteral("logo_image"));

  auto* product = new QLabel(QStringLiteral("merrow Quillbox"), this);
  product->setObjectName(QStringLiteral("product_label"));
  QFont bold = product->font();
  bold.setBold(true);
  product->setFont(bold);

  auto* version = new QLabel(QStringLiteral("Vers. 0.1"), this);
  version->setObjectName(QStringLiteral("version_label"));

  first_link_label_ = new LinkLabel(QUrl(QLatin1String(kHomePage)), this);
  first_link_label_->setObjectName(QStringLiteral("first_link_label"));
  second_link_label_ = new LinkLabel(QUrl(QLatin1String(kDocumentation)), this);
  second_link_label_->setObjectName(QStringLiteral("second_link_label"));
  // The second link starts where the design puts it, or after the first one when the
  // font makes that longer.
  first_link_label_->setMinimumWidth(kSecondLinkLeft - kLinksLeft - 6);

  // The picture and, beside it, the name over the version, as the design places
  // them at 96 dpi; a larger font moves everything down and right, never over another.
  auto* texts = new QVBoxLayout;
  texts->setSpacing(0);
  texts->addSpacing(kProductTop - kLogoTop);
  texts->addWidget(product);
  texts->addSpacing(kVersionTop - kProductTop - product->sizeHint().height());
  auto* version_row = new QHBoxLayout;
  version_row->addSpacing(kVersionIndent);
  version_row->addWidget(version);
  version_row->addStretch();
  texts->addLayout(version_row);
  texts->addStretch(1);
  auto* heading = new QHBoxLayout;
  heading->setSpacing(0);
  heading->addSpacing(kLogoLeft - kLinksLeft);
  heading->addWidget(logo, 0, Qt::AlignTop);
  heading->addSpacing(kProductLeft - kLogoLeft - kLogoSize.width());
  heading->addLayout(texts);
  heading->addStretch();

  auto* links = new QHBoxLayout;
  links->setSpacing(6);
  links->addWidget(first_link_label_);
  links->addWidget(second_link_label_);
  links->addStretch();

  // Where the data lies and which port is served: what an administrator asks
  // first when something does not work.
  auto* facts = new QFormLayout;
  facts->setContentsMargins(0, kLinksLeft * 2, 0, 0);
  facts->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  facts->setHorizontalSpacing(12);
  auto fact = [this, facts](const QString& caption, const char* name) {
    auto* value = new QLabel(this);
    value->setObjectName(QLatin1String(name));
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    value->setWordWrap(true);
    facts->addRow(caption, value);
    // The value takes no focus: its caption is no control's, and has no access key.
    if (auto* label = qobject_cast<QLabel*>(facts->labelForField(value))) label->setBuddy(nullptr);
    return value;
  };
  data_dir_label_ = fact(tr("Cartella dei dati:"), "data_dir_label");
  config_file_label_ = fact(tr("File di configurazione:"), "config_file_label");
  port_label_ = fact(tr("Porta:"), "port_label");

  auto* page = new QGridLayout(this);
  page->setContentsMargins(kLinksLeft, kLogoTop, kLinksLeft, kLinksLeft);
  page->setSpacing(0);
  page->addLayout(heading, 0, 0);
  // The links' line starts where the design has it, or lower under a larger font.
  page->setRowMinimumHeight(0, kLinksTop - kLogoTop);
  page->addLayout(links, 1, 0);
  page->addLayout(facts, 2, 0);
  page->setRowStretch(3, 1);

  connect(first_link_label_, &LinkLabel::Clicked, this, &AboutPage::OnFirstLinkClick);
  connect(second_link_label_, &LinkLabel::Clicked, this, &AboutPage::OnSecondLinkClick);
}

void AboutPage::ShowServerFacts(const QString& data_dir, const QString& config_file, uint16_t port,
                                bool listening) {
  data_dir_label_->setText(data_dir);
  config_file_label_->setText(config_file);
  port_label_->setText(listening ? tr("%1 (in ascolto su 127.0.0.1)").arg(port)
                                 : tr("%1 (server fermo)").arg(port));
}

void AboutPage::OnFirstLinkClick() { prompts_.open_url(first_link_label_->Address()); }

void AboutPage::OnSecondLinkClick() { prompts_.open_url(second_link_label_->Address()); }

}  // namespace quillbox::ui
