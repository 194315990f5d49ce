#include "ui/about_page.h"

#include <QMouseEvent>

#include "ui/quillbox_icon.h"

namespace quillbox::ui {

LinkLabel::LinkLabel(const QUrl& address, QWidget* parent) : QLabel(parent), address_(address) {
  // The address without its scheme: both fit side by side on one line.
  setText(address.toString(QUrl::RemoveScheme).mid(2));
  setToolTip(address.toString());
  setStyleSheet(QStringLiteral("color: rgb(0, 128, 192)"));
  setCursor(Qt::PointingHandCursor);
}

void LinkLabel::mouseReleaseEvent(QMouseEvent* event) {
  QLabel::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
    emit Clicked();
  }
}

AboutPage::AboutPage(const Prompts& prompts, QWidget* parent) : QWidget(parent), prompts_(prompts) {
  auto* logo = new QLabel(this);
  logo->setObjectName(QStringLiteral("logo_image"));
  logo->setGeometry(24, 24, 29, 31);
  logo->setPixmap(QuillboxPixmap(29, 31));

  auto* product = new QLabel(QStringLiteral("merrow Quillbox"), this);
  product->setObjectName(QStringLiteral("product_label"));
  QFont bold = product->font();
  bold.setBold(true);
  product->setFont(bold);
  product->move(72, 40);
  product->adjustSize();

  auto* version = new QLabel(QStringLiteral("Vers. 0.1"), this);
  version->setObjectName(QStringLiteral("version_label"));
  version->move(76, 64);
  version->adjustSize();

  first_link_label_ = new LinkLabel(QUrl(QLatin1String(kHomePage)), this);
  first_link_label_->setObjectName(QStringLiteral("first_link_label"));
  first_link_label_->move(8, 120);
  first_link_label_->adjustSize();
  second_link_label_ = new LinkLabel(QUrl(QLatin1String(kDocumentation)), this);
  second_link_label_->setObjectName(QStringLiteral("second_link_label"));
  second_link_label_->move(144, 120);
  second_link_label_->adjustSize();
  connect(first_link_label_, &LinkLabel::Clicked, this, &AboutPage::OnFirstLinkClick);
  connect(second_link_label_, &LinkLabel::Clicked, this, &AboutPage::OnSecondLinkClick);
}

void AboutPage::OnFirstLinkClick() { prompts_.open_url(first_link_label_->Address()); }

void AboutPage::OnSecondLinkClick() { prompts_.open_url(second_link_label_->Address()); }

}  // namespace quillbox::ui
