/*
 * Switches Qt's default locale to Italian, then loads and installs the matching catalogue of Qt's
 * own texts.
 */
#include "ui/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace quillbox::ui {

bool UseItalianForQtTexts(QCoreApplication& application) {
  const QLocale italian(QLocale::Italian, QLocale::Italy);
  // Stays in force even when the catalogue fails to load and the function returns false.
  QLocale::setDefault(italian);
  auto* translator = new QTranslator(&application);
  if (!translator->load(italian, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

}  // namespace quillbox::ui
