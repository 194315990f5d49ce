#pragma once

#include <cstdint>

#include <QLabel>
#include <QUrl>
#include <QWidget>

#include "ui/prompts.h"

namespace quillbox::ui {

// A web address shown as a blue link with a hand pointer. A click, or Return or Space
// while it has the focus, raises Clicked.
class LinkLabel : public QLabel {
  Q_OBJECT

 public:
  LinkLabel(const QUrl& address, QWidget* parent);
  const QUrl& Address() const noexcept { return address_; }

 signals:
  void Clicked();

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QUrl address_;
};

// Quillbox's picture, painted at the screen's own resolution: sharp when the desktop
// scales the window.
class LogoImage : public QWidget {
  Q_OBJECT

 public:
  explicit LogoImage(QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The "Informazioni" tab: picture, product name, version and the two web pages.
// `prompts` must outlive the page.
class AboutPage : public QWidget {
  Q_OBJECT

 public:
  static constexpr char kHomePage[] = "https://quillbox.example.org/";
  static constexpr char kDocumentation[] = "https://quillbox.example.org/docs/";

  AboutPage(const Prompts& prompts, QWidget* parent = nullptr);

  void OnFirstLinkClick();
  void OnSecondLinkClick();

  // Where this copy keeps its data and which port it serves: `port` is the
  // one in use, or, while the server is stopped, the one it would use.
  void ShowServerFacts(const QString& data_dir, const QString& config_file, uint16_t port,
                       bool listening);

 private:
  const Prompts& prompts_;
  LinkLabel* first_link_label_;
  LinkLabel* second_link_label_;
  QLabel* data_dir_label_;
  QLabel* config_file_label_;
  QLabel* port_label_;
};

}  // namespace quillbox::ui
