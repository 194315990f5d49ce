/*
 * Asks for the first user's name, password and home directory, and hands them to a callback that
 * does the real set-up. A click on the create button runs CheckTyped, then set_up_, and
 * ShowProblem displays whatever either of them objects to. Only a set-up that returns without
 * throwing accepts the dialog; any problem leaves it open with the fields as typed. The problem
 * label is also the state that Problem reads back.
 */
#include "ui/first_run_dialog.h"

#include <exception>

#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/user_rules.h"
#include "app/user_table.h"
#include "app/user_table_schema.h"
#include "ui/user_rule_wording.h"

namespace quillbox::ui {

// Both callbacks are kept and run later from button clicks, so whatever they capture must live as
// long as the dialog.
FirstRunDialog::FirstRunDialog(const std::filesystem::path& data_dir, SetUp set_up,
                               std::function<QString()> choose_directory,
                               const QString& public_folder, QWidget* parent)
    : QDialog(parent), set_up_(std::move(set_up)), choose_directory_(std::move(choose_directory)) {
  setWindowTitle(QStringLiteral("merrow Quillbox"));
  setObjectName(QStringLiteral("first_run_dialog"));
  auto* layout = new QVBoxLayout(this);
  // The text is rich text, so the path is escaped: a folder name containing "<" or "&" would
  // otherwise be read as markup.
  auto* intro = new QLabel(
      tr("<b>Benvenuto in Quillbox.</b><br>Non c'è ancora una tabella utenti nella cartella "
         "dei dati<br><tt>%1</tt>.<br><br>Quillbox può crearla ora, con un primo utente che "
         "avrà tutti i diritti, e poi avviare il server.")
          .arg(QString::fromStdString(data_dir.string()).toHtmlEscaped()),
      this);
  intro->setObjectName(QStringLiteral("intro_label"));
  intro->setWordWrap(true);
  intro->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(intro);

  auto* form = new QFormLayout;
  user_edit_ = new QLineEdit(this);
  user_edit_->setObjectName(QStringLiteral("user_edit"));
  // Caps the number of characters only; whether the table can hold them is checked in CheckTyped.
  user_edit_->setMaxLength(app::kUserNameWidth);
  form->addRow(tr("&Utente:"), user_edit_);
  password_edit_ = new QLineEdit(this);
  password_edit_->setObjectName(QStringLiteral("password_edit"));
  password_edit_->setEchoMode(QLineEdit::Password);
  form->addRow(tr("&Password:"), password_edit_);
  repeat_edit_ = new QLineEdit(this);
  repeat_edit_->setObjectName(QStringLiteral("repeat_edit"));
  repeat_edit_->setEchoMode(QLineEdit::Password);
  form->addRow(tr("&Ripeti la password:"), repeat_edit_);
  home_dir_edit_ = new QLineEdit(public_folder, this);
  home_dir_edit_->setObjectName(QStringLiteral("home_dir_edit"));
  auto* home_dir_button = new QToolButton(this);
  home_dir_button->setObjectName(QStringLiteral("home_dir_button"));
  home_dir_button->setText(QStringLiteral("…"));
  home_dir_button->setAccessibleName(tr("Scegli cartella home"));
  home_dir_button->setToolTip(tr("Scegli cartella home"));
  auto* home_row = new QHBoxLayout;
  home_row->addWidget(home_dir_edit_);
  home_row->addWidget(home_dir_button);
  // A row of two controls: the label is given its field by hand.
  auto* home_label = new QLabel(tr("Cartella &home:"), this);
  // The buddy makes the label's access key move the focus to the edit field.
  home_label->setBuddy(home_dir_edit_);
  form->addRow(home_label, home_row);
  layout->addLayout(form);

  auto* hint = new QLabel(
      tr("La cartella home è quella che l'utente vede come \"/\" nel suo client FTP."), this);
  hint->setWordWrap(true);
  layout->addWidget(hint);
  problem_label_ = new QLabel(this);
  problem_label_->setObjectName(QStringLiteral("problem_label"));
  problem_label_->setWordWrap(true);
  problem_label_->setStyleSheet(QStringLiteral("color: #b00000"));
  // Hidden from the start, which Problem reads as no problem.
  problem_label_->hide();
  layout->addWidget(problem_label_);

  auto* buttons = new QDialogButtonBox(this);
  create_button_ = buttons->addButton(tr("Crea e avvia"), QDialogButtonBox::AcceptRole);
  create_button_->setObjectName(QStringLiteral("create_button"));
  // Return pressed in one of the fields triggers this button.
  create_button_->setDefault(true);
  QPushButton* cancel_button = buttons->addButton(tr("Annulla"), QDialogButtonBox::RejectRole);
  cancel_button->setObjectName(QStringLiteral("cancel_button"));
  layout->addWidget(buttons);

  // Connected to the button itself, not to the box's accepted signal: the accept role alone does
  // not close the dialog, so a failed set-up can keep it open.
  connect(create_button_, &QPushButton::clicked, this, &FirstRunDialog::OnCreateClick);
  connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
  connect(home_dir_button, &QToolButton::clicked, this, &FirstRunDialog::OnHomeDirClick);
  setMinimumWidth(440);
  user_edit_->setFocus();
}

QString FirstRunDialog::PublicFolder() {
  // Read from the desktop's user-dirs.dirs by Qt itself: running xdg-user-dir would
  // fork a process that already runs the server's threads.
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::PublicShareLocation);
  const QFileInfo info(folder);
  // The canonical paths resolve symbolic links, so a public folder that is merely a link to the
  // home directory is refused as well. The isDir test comes first because a missing folder has no
  // canonical path.
  if (folder.isEmpty() || !info.isAbsolute() || !info.isDir() ||
      QDir(folder).canonicalPath() == QDir(QDir::homePath()).canonicalPath()) {
    return {};
  }
  return folder;
}

// Asks isHidden, not isVisible: a label inside a dialog that is not on screen is never visible,
// yet its problem should still be reported.
QString FirstRunDialog::Problem() const {
  return problem_label_->isHidden() ? QString() : problem_label_->text();
}

// Returns the first objection found, or an empty text when there is none. The rule checks report
// by throwing, so the later tests run only once name, password and home directory have all passed.
QString FirstRunDialog::CheckTyped() const {
  const std::string name = user_edit_->text().toStdString();
  const std::string home = home_dir_edit_->text().toStdString();
  try {
    app::CheckUserName(name);
    app::CheckPassword(password_edit_->text().toStdString());
    app::CheckHomeDir(home);
  } catch (const app::UserRuleError& error) {
    return UserRuleWording(error);
  }
  // Reached only with an acceptable password, so a bad one is reported before a mismatch.
  if (password_edit_->text() != repeat_edit_->text()) {
    return tr("Le due password non coincidono.");
  }
  // A false result means the name has characters outside the table's code page.
  if (!app::ToTableText(name, app::kUserTableCodePage)) {
    return tr("Il nome utente \"%1\" contiene caratteri che la tabella utenti non può "
              "contenere.")
        .arg(user_edit_->text());
  }
  // The limit is in bytes, and toStdString gives UTF-8: "/home/è" is 7 characters but counts as 8.
  if (home.size() > static_cast<size_t>(app::kHomeDirWidth)) {
    return tr("Il percorso della cartella home è troppo lungo (al massimo %1 byte).")
        .arg(app::kHomeDirWidth);
  }
  return {};
}

void FirstRunDialog::ShowProblem(const QString& problem) {
  problem_label_->setText(problem);
  problem_label_->setVisible(!problem.isEmpty());
}

void FirstRunDialog::OnCreateClick() {
  const QString problem = CheckTyped();
  // Also clears the message of an earlier attempt before the set-up starts.
  ShowProblem(problem);
  if (!problem.isEmpty()) return;
  const app::FirstUser user{user_edit_->text().toStdString(), password_edit_->text().toStdString(),
                            home_dir_edit_->text().toStdString()};
  // Measuring the machine for the password cost takes a moment.
  QApplication::setOverrideCursor(Qt::WaitCursor);
  QString failure;
  // Runs on the interface's own thread, so the dialog does not respond until it returns. The
  // handlers turn a failure into text instead of letting it leave the slot, so control still
  // reaches the cursor's restore.
  try {
    set_up_(user);
  } catch (const app::UserRuleError& error) {
    // Worded just as in CheckTyped, so a broken rule reads the same at either stage.
    failure = UserRuleWording(error);
  } catch (const std::exception& error) {
    failure = tr("La cartella dei dati non è stata preparata, e nulla è stato lasciato a "
                 "metà: %1")
                  .arg(QString::fromStdString(error.what()));
  }
  // Override cursors are stacked, so each one set needs exactly one restore, after success and
  // failure alike.
  QApplication::restoreOverrideCursor();
  ShowProblem(failure);
  if (failure.isEmpty()) accept();
}

void FirstRunDialog::OnHomeDirClick() {
  const QString chosen = choose_directory_();
  // A cancelled chooser returns an empty text, which must not wipe the path already in the field.
  if (!chosen.isEmpty()) home_dir_edit_->setText(chosen);
}

}  // namespace quillbox::ui
