/*
 * Turns a broken user rule into an Italian sentence, picked by the error's fault and filled with
 * the offending value where the sentence quotes one.
 */
#include "ui/user_rule_wording.h"

#include <QCoreApplication>

namespace quillbox::ui {

QString UserRuleWording(const app::UserRuleError& error) {
  const QString value = QString::fromStdString(error.Value());
  switch (error.Fault()) {
    case app::UserFault::NoUserName:
      return QCoreApplication::translate("UserRules", "Il nome utente non può essere vuoto.");
    case app::UserFault::NoPassword:
      return QCoreApplication::translate("UserRules", "La password non può essere vuota.");
    // A value of " abc " is quoted as "abc", while the home paths below keep their spaces.
    case app::UserFault::IdNotANumber:
      return QCoreApplication::translate("UserRules", "L'ID deve essere un numero: \"%1\".")
          .arg(value.trimmed());
    case app::UserFault::HomeNotAbsolute:
      return QCoreApplication::translate(
                 "UserRules", "La cartella home deve essere un percorso assoluto: \"%1\".")
          .arg(value);
    case app::UserFault::HomeMissing:
      return QCoreApplication::translate("UserRules", "La cartella home \"%1\" non esiste.")
          .arg(value);
  }
  // Reached only by a fault that has no case above: the error's own text is then shown
  // untranslated.
  return QString::fromStdString(error.what());
}

}  // namespace quillbox::ui
