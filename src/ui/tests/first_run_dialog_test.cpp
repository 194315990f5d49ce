#include "ui/first_run_dialog.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include "app/password_hash.h"
#include "app/user_table.h"
#include "tests/support/temp_dir.h"

namespace quillbox::ui {
namespace {

namespace fs = std::filesystem;

class FirstRunDialogTest : public ::testing::Test {
 protected:
  FirstRunDialogTest() { fs::create_directories(Public()); }

  fs::path DataDir() const { return dir_.Path() / "share" / "quillbox"; }
  fs::path Public() const { return dir_.Path() / "Pubblici"; }

  // A dialog whose set-up is the real one, counted.
  FirstRunDialog& Make(const QString& public_folder = QString()) {
    dialog_ = std::make_unique<FirstRunDialog>(
        DataDir(),
        [this](const app::FirstUser& user) {
          ++set_ups_;
          app::SetUpDataDir(DataDir(), user);
        },
        [this] { return chosen_; }, public_folder);
    dialog_->show();
    return *dialog_;
  }

  template <typename Widget>
  Widget* Find(const char* name) {
    auto* widget = dialog_->findChild<Widget*>(QLatin1String(name));
    EXPECT_NE(nullptr, widget) << name;
    return widget;
  }

  void Type(const char* field, const QString& text) {
    QLineEdit* edit = Find<QLineEdit>(field);
    edit->clear();
    // Qt Test types ASCII keys only; other text arrives as an input method would give it.
    const bool ascii =
        std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
    if (ascii) {
      QTest::keyClicks(edit, text);
    } else {
      edit->insert(text);
    }
  }

  void Fill(const QString& user, const QString& password, const QString& repeat,
            const QString& home) {
    Type("user_edit", user);
    Type("password_edit", password);
    Type("repeat_edit", repeat);
    Type("home_dir_edit", home);
  }

  test_support::TempDir dir_;
  std::unique_ptr<FirstRunDialog> dialog_;
  int set_ups_ = 0;
  QString chosen_;
};

TEST_F(FirstRunDialogTest, CreatesTheDataDirectoryAndTheFirstUserThenCloses) {
  FirstRunDialog& dialog = Make(QString::fromStdString(Public().string()));
  // The home proposed is the desktop's public folder.
  EXPECT_EQ(QString::fromStdString(Public().string()), Find<QLineEdit>("home_dir_edit")->text());
  EXPECT_TRUE(
      Find<QLabel>("intro_label")->text().contains(QString::fromStdString(DataDir().string())));
  Type("user_edit", "anna");
  Type("password_edit", "segreta");
  Type("repeat_edit", "segreta");
  QTest::keyClick(Find<QLineEdit>("repeat_edit"), Qt::Key_Return);  // the default button
  EXPECT_EQ(1, set_ups_);
  EXPECT_EQ(QDialog::Accepted, dialog.result()) << dialog.Problem().toStdString();
  EXPECT_FALSE(dialog.isVisible());
  app::UserTable table(DataDir().string());
  table.Open();
  const std::optional<app::UserRecord> anna = table.LookUp("anna");
  ASSERT_TRUE(anna.has_value());
  EXPECT_EQ(Public().string(), anna->homedir);
  EXPECT_TRUE(app::VerifyPassword("segreta", anna->password));
}

// What cannot be set up is said under the fields, in Italian, before anything is
// made; the dialog stays open for a correction.
TEST_F(FirstRunDialogTest, SaysWhatIsWrongAndCreatesNothing) {
  const QString pub = QString::fromStdString(Public().string());
  struct Case {
    const char* user;
    const char* password;
    const char* repeat;
    QString home;
    const char* said;
  };
  const Case cases[] = {
      {"", "pw", "pw", pub, "Il nome utente non può essere vuoto."},
      {"   ", "pw", "pw", pub, "Il nome utente non può essere vuoto."},
      {"anna", "", "", pub, "La password non può essere vuota."},
      {"anna", "pw", "pW", pub, "Le due password non coincidono."},
      {"anna", "pw", "pw", "Pubblici", "percorso assoluto"},
      {"anna", "pw", "pw", pub + "/manca", "non esiste"},
      {"anna", "pw", "pw", "", "percorso assoluto"},
      {"Ωmega", "pw", "pw", pub, "non può contenere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    FirstRunDialog& dialog = Make();
    Fill(QString::fromUtf8(c.user), c.password, c.repeat, c.home);
    QTest::mouseClick(Find<QPushButton>("create_button"), Qt::LeftButton);
    EXPECT_TRUE(dialog.Problem().contains(QString::fromUtf8(c.said)))
        << dialog.Problem().toStdString();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(0, set_ups_);
  }
  EXPECT_EQ((std::vector<std::string>{"Pubblici"}), test_support::TreeOf(dir_.Path()));
  // Corrected, the same dialog goes on.
  Fill("anna", "pw", "pw", pub);
  QTest::mouseClick(Find<QPushButton>("create_button"), Qt::LeftButton);
  EXPECT_TRUE(dialog_->Problem().isEmpty()) << dialog_->Problem().toStdString();
  EXPECT_EQ(QDialog::Accepted, dialog_->result());
}

// A set-up that fails on the disk says so and leaves nothing behind.
TEST_F(FirstRunDialogTest, AFailedSetUpLeavesNothingBehind) {
  // A file where the data directory's parent should be.
  test_support::WriteTextFile(dir_.Path() / "share", "");
  FirstRunDialog& dialog = Make();
  Fill("anna", "pw", "pw", QString::fromStdString(Public().string()));
  QTest::mouseClick(Find<QPushButton>("create_button"), Qt::LeftButton);
  EXPECT_EQ(1, set_ups_);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_TRUE(dialog.Problem().contains("nulla è stato lasciato"))
      << dialog.Problem().toStdString();
  EXPECT_EQ((std::vector<std::string>{"Pubblici", "share"}), test_support::TreeOf(dir_.Path()));
}

TEST_F(FirstRunDialogTest, CancellingCreatesNothing) {
  for (const bool by_key : {false, true}) {
    SCOPED_TRACE(by_key ? "Escape" : "Annulla");
    FirstRunDialog& dialog = Make();
    Fill("anna", "pw", "pw", QString::fromStdString(Public().string()));
    if (by_key) {
      QTest::keyClick(Find<QLineEdit>("user_edit"), Qt::Key_Escape);
    } else {
      QTest::mouseClick(Find<QPushButton>("cancel_button"), Qt::LeftButton);
    }
    EXPECT_EQ(QDialog::Rejected, dialog.result());
    EXPECT_FALSE(dialog.isVisible());
  }
  EXPECT_EQ(0, set_ups_);
  EXPECT_EQ((std::vector<std::string>{"Pubblici"}), test_support::TreeOf(dir_.Path()));
}

TEST_F(FirstRunDialogTest, TheButtonChoosesTheHome) {
  Make(QString::fromStdString(Public().string()));
  chosen_.clear();  // the chooser cancelled: the field keeps its text
  QTest::mouseClick(Find<QToolButton>("home_dir_button"), Qt::LeftButton);
  EXPECT_EQ(QString::fromStdString(Public().string()), Find<QLineEdit>("home_dir_edit")->text());
  chosen_ = QString::fromStdString(dir_.Path().string());
  QTest::mouseClick(Find<QToolButton>("home_dir_button"), Qt::LeftButton);
  EXPECT_EQ(chosen_, Find<QLineEdit>("home_dir_edit")->text());
  EXPECT_EQ("Scegli cartella home", Find<QToolButton>("home_dir_button")->accessibleName());
}

// The proposal is the desktop's public folder: the one user-dirs.dirs names when it
// exists, ~/Public when the file names none, nothing when it is missing or is the home
// itself (the desktop's way of turning it off).
TEST(PublicFolderTest, TheDesktopsPublicFolderWhereItExists) {
  const test_support::TempDir dir;
  const QByteArray saved_home = qgetenv("HOME");
  const QByteArray saved_config = qgetenv("XDG_CONFIG_HOME");
  const fs::path home = dir.Path() / "casa";
  fs::create_directories(home / ".config");
  qputenv("HOME", QByteArray::fromStdString(home.string()));
  qunsetenv("XDG_CONFIG_HOME");
  struct Case {
    const char* setting;  // the line of user-dirs.dirs; nullptr for no file
    bool make_folder;
    QString expected;
  };
  const QString pub = QString::fromStdString((home / "Pubblici").string());
  const QString english = QString::fromStdString((home / "Public").string());
  const Case cases[] = {
      {"XDG_PUBLICSHARE_DIR=\"$HOME/Pubblici\"", true, pub},
      {"XDG_PUBLICSHARE_DIR=\"$HOME/Pubblici\"", false, QString()},
      {"XDG_PUBLICSHARE_DIR=\"$HOME/\"", true, QString()},
      {nullptr, true, english},
      {nullptr, false, QString()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "no user-dirs.dirs");
    fs::remove_all(home / "Pubblici");
    fs::remove_all(home / "Public");
    fs::remove(home / ".config" / "user-dirs.dirs");
    if (c.setting) {
      test_support::WriteTextFile(home / ".config" / "user-dirs.dirs",
                                  std::string(c.setting) + "\n");
    }
    // The folder the case names, or the one Qt falls back on.
    if (c.make_folder) fs::create_directories(home / (c.setting ? "Pubblici" : "Public"));
    EXPECT_EQ(c.expected, FirstRunDialog::PublicFolder());
  }
  qputenv("HOME", saved_home);
  if (!saved_config.isNull()) qputenv("XDG_CONFIG_HOME", saved_config);
}

}  // namespace
}  // namespace quillbox::ui
