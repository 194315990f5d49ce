#include "ui/user_table_model.h"

#include <functional>
#include <string>
#include <thread>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include "app/password_hash.h"
#include "app/user_table_schema.h"
#include "dbf/dbf_table.h"
#include "ftp/tests/ftp_test_client.h"
#include "net/tcp.h"
#include "ui/about_page.h"
#include "ui/tests/window_fixture.h"
#include "ui/user_filter_model.h"
#include "ui/user_grid.h"
#include "ui/users_page.h"

namespace quillbox::ui {
namespace {

using testing::StoredUser;
using testing::WindowTest;

class UsersTabTest : public WindowTest {
 protected:
  void OpenWith(const std::vector<StoredUser>& users) {
    CreateTable(users);
    OpenTable();
  }

  void OpenTable() {
    WritePort(net::TcpListener("127.0.0.1", 0, 1).Port());
    Open();
    ASSERT_TRUE(prompts_.errors.isEmpty()) << prompts_.errors.join('\n').toStdString();
    // Keys reach shortcuts, and Tab moves the focus, only in the shown tab of the
    // active window.
    Find<QTabWidget>("tabs")->setCurrentIndex(1);
    window_->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
    model_ = &Find<UsersPage>("users_page")->Model();
    tester_ = std::make_unique<QAbstractItemModelTester>(
        model_, QAbstractItemModelTester::FailureReportingMode::Warning);
  }

  UsersPage& Page() { return *Find<UsersPage>("users_page"); }
  QTableView* Grid() { return Find<QTableView>("user_grid"); }
  QModelIndex Cell(int row, const char* field) { return model_->index(row, model_->Column(field)); }
  // The grid shows the model through the search filter: a cell of the model as shown.
  QModelIndex Shown(const QModelIndex& cell) { return Page().View().mapFromSource(cell); }
  void SelectRow(int row) { Grid()->setCurrentIndex(Shown(model_->index(row, 0))); }

  // Types into a bound field as the administrator does, leaving it with Tab.
  void TypeInto(const char* edit_name, const QString& text) {
    auto* edit = Find<QLineEdit>(edit_name);
    edit->setFocus();
    edit->clear();
    QTest::keyClicks(edit, text);
    emit edit->editingFinished();
  }

  UserTableModel* model_ = nullptr;
  std::unique_ptr<QAbstractItemModelTester> tester_;
};

TEST_F(UsersTabTest, GridShowsEveryFieldByNameInTableOrder) {
  OpenWith({{"alice", "a1"}, {"bob", "b2"}});
  const QStringList expected = {"ID",        "USERNAME",  "PASSWORD",   "NAME",
                                "HOMEDIR",   "CANDELDIR", "CANDELFILE", "CANCREADIR",
                                "CANUPLOAD", "CANDOWNL",  "CANCHGDIR"};
  QStringList headers;
  for (int c = 0; c < model_->columnCount(); ++c) {
    headers << model_->headerData(c, Qt::Horizontal).toString();
  }
  EXPECT_EQ(expected, headers);
  ASSERT_EQ(2, model_->rowCount());
  EXPECT_EQ("bob", model_->data(Cell(1, app::kUserNameField)).toString());
  EXPECT_EQ("True", model_->data(Cell(1, "CANDOWNL")).toString());
  EXPECT_EQ("alice", Find<QLineEdit>("username_edit")->text());
}

// Neither the field nor the grid shows a stored password or hash, nor its length:
// the field of an existing user starts empty, the grid shows one fixed mask.
TEST_F(UsersTabTest, PasswordsAreMaskedInFieldAndGrid) {
  const std::string hash = app::HashPassword("secret", 100);
  OpenWith({{"alice", hash}, {"bob", "plain"}});
  auto* edit = Find<QLineEdit>("password_edit");
  EXPECT_EQ(QLineEdit::Password, edit->echoMode());
  EXPECT_EQ("", edit->text());
  EXPECT_EQ("Password invariata", edit->placeholderText());
  EXPECT_EQ("********", model_->data(Cell(0, app::kPasswordField)).toString());
  EXPECT_EQ("********", model_->data(Cell(1, app::kPasswordField)).toString());
  EXPECT_EQ("", model_->data(Cell(1, app::kPasswordField), Qt::EditRole).toString());

  // The grid's own cell editor is masked and starts empty too.
  Grid()->setCurrentIndex(Shown(Cell(1, app::kPasswordField)));
  Grid()->edit(Shown(Cell(1, app::kPasswordField)));
  auto* cell_editor = Grid()->findChild<QLineEdit*>();
  ASSERT_NE(nullptr, cell_editor);
  EXPECT_EQ(QLineEdit::Password, cell_editor->echoMode());
  EXPECT_EQ("", cell_editor->text());
}

// Whatever way the administrator reaches the Password field, what is typed there is
// the new password; a field left empty keeps the stored one. (Typing used to append
// to the stored hash, so that neither the old nor the new password logged in.)
TEST_F(UsersTabTest, PasswordTypedAfterAClickOrATabIsTheNewPassword) {
  const std::string old_hash = app::HashPassword("old", 100);
  OpenWith({{"alice", old_hash}});
  auto* edit = Find<QLineEdit>("password_edit");
  struct Case {
    const char* how;
    std::function<void()> enter;
  };
  const Case cases[] = {
      {"click", [&] { QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(5, 5)); }},
      {"tab",
       [&] {
         Find<QLineEdit>("username_edit")->setFocus();
         QTest::keyClick(Find<QLineEdit>("username_edit"), Qt::Key_Tab);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    c.enter();
    ASSERT_EQ(edit, QApplication::focusWidget());
    const QString password = QString("nuova-%1").arg(c.how);
    QTest::keyClicks(edit, password);
    QTest::mouseClick(Find<QPushButton>("apply_button"), Qt::LeftButton);
    ASSERT_TRUE(prompts_.errors.isEmpty()) << prompts_.errors.join('\n').toStdString();
    const std::string stored = Stored("alice", app::kPasswordField);
    EXPECT_TRUE(app::VerifyPassword(password.toStdString(), stored)) << stored;
    EXPECT_EQ("", edit->text());
  }

  // Entered and left empty, with another field changed: the password stays.
  const std::string before = Stored("alice", app::kPasswordField);
  QTest::mouseClick(edit, Qt::LeftButton, {}, QPoint(5, 5));
  TypeInto("name_edit", "Alice");
  QTest::mouseClick(Find<QPushButton>("apply_button"), Qt::LeftButton);
  EXPECT_EQ(before, Stored("alice", app::kPasswordField));
  EXPECT_EQ("Alice", Stored("alice", app::kFullNameField));
}

// A password changed in this edit is stored hashed; an unchanged one, or one typed
// already hashed, is stored as it was.
TEST_F(UsersTabTest, HashingOnSave) {
  const std::string stored_hash = app::HashPassword("old", 100);
  const std::string typed_hash = app::HashPassword("typed", 100);
  OpenWith({{"alice", "plainold"}, {"bob", stored_hash}, {"carol", "x"}, {"dave", "y"}});

  struct Case {
    int row;
    const char* user;
    QString typed;  // empty: the password is left alone, the name changes
    bool via_grid;
    std::string expect_verified;  // what the stored value must verify ("" : exact value)
    std::string expect_exact;
  };
  const Case cases[] = {
      {0, "alice", "", false, "", "plainold"},
      {1, "bob", "", false, "", stored_hash},
      {2, "carol", "brand new", false, "brand new", ""},
      {3, "dave", QString::fromStdString(typed_hash), false, "", typed_hash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    SelectRow(c.row);
    if (c.typed.isEmpty()) {
      TypeInto("name_edit", QString("Full %1").arg(c.user));
    } else {
      TypeInto("password_edit", c.typed);
    }
    EXPECT_TRUE(model_->Editing());
    QTest::mouseClick(Find<QPushButton>("apply_button"), Qt::LeftButton);
    EXPECT_FALSE(model_->Editing());
    const std::string stored = Stored(c.user, app::kPasswordField);
    if (c.expect_verified.empty()) {
      EXPECT_EQ(c.expect_exact, stored);
    } else {
      EXPECT_TRUE(app::IsPasswordHash(stored)) << stored;
      EXPECT_TRUE(app::VerifyPassword(c.expect_verified, stored));
    }
  }
  EXPECT_EQ("Full alice", Stored("alice", app::kFullNameField));

  // Typed into the grid's cell, then saved by a move to another row.
  SelectRow(3);
  EXPECT_TRUE(model_->setData(Cell(3, app::kPasswordField), "from grid"));
  SelectRow(0);
  const std::string stored = Stored("dave", app::kPasswordField);
  EXPECT_TRUE(app::VerifyPassword("from grid", stored)) << stored;
  EXPECT_TRUE(prompts_.errors.isEmpty()) << prompts_.errors.join('\n').toStdString();
}

TEST_F(UsersTabTest, ApplyWithoutChangesWritesNothing) {
  OpenWith({{"alice", "pw"}});
  const std::string before = test_support::ReadTextFile(DataDir() / "quillboxuser.dbf");
  QTest::mouseClick(Find<QPushButton>("apply_button"), Qt::LeftButton);
  TypeInto("name_edit", "");  // as it is stored
  QTest::mouseClick(Find<QPushButton>("apply_button"), Qt::LeftButton);
  EXPECT_FALSE(model_->Editing());
  EXPECT_EQ(before, test_support::ReadTextFile(DataDir() / "quillboxuser.dbf"));
  EXPECT_TRUE(prompts_.errors.isEmpty());
}

TEST_F(UsersTabTest, MovingToAnotherRowSavesTheTickedRight) {
  OpenWith({{"alice", "pw"}, {"bob", "pw"}});
  QTest::mouseClick(Find<QCheckBox>("candeldir_box"), Qt::LeftButton);
  EXPECT_TRUE(model_->Editing());
  EXPECT_EQ("False", Stored("alice", "CANDELDIR"));
  SelectRow(1);
  EXPECT_FALSE(model_->Editing());
  EXPECT_EQ("True", Stored("alice", "CANDELDIR"));
  EXPECT_EQ("bob", Find<QLineEdit>("username_edit")->text());
  EXPECT_FALSE(Find<QCheckBox>("candeldir_box")->isChecked());
}

// Rights another program left blank show as unticked boxes. Moving through the grid
// over them writes nothing; a ticked box is saved, and the rights not touched stay
// blank.
TEST_F(UsersTabTest, BlankRightsAreWrittenOnlyWhenTicked) {
  CreateTable({{"alice", "pw"}, {"bob", "pw"}, {"carol", "pw"}});
  {
    dbf::DbfTable table;
    app::ConfigureUserTable(table, DataDir().string());
    table.Open();
    for (table.First(); !table.Eof(); table.Next()) {
      table.Edit();
      for (app::Right right : app::kRights) table.FieldByName(app::RightField(right))->Clear();
      table.Post();
    }
    table.Close();
  }
  OpenTable();
  const std::string before = test_support::ReadTextFile(DataDir() / "quillboxuser.dbf");
  for (int row : {1, 2, 0, 2, 1}) SelectRow(row);
  EXPECT_FALSE(model_->Editing());
  EXPECT_FALSE(Find<QCheckBox>("candownl_box")->isChecked());
  EXPECT_EQ(before, test_support::ReadTextFile(DataDir() / "quillboxuser.dbf"));

  QTest::mouseClick(Find<QCheckBox>("candownl_box"), Qt::LeftButton);
  SelectRow(2);
  EXPECT_FALSE(model_->Editing());
  EXPECT_EQ("True", Stored("bob", "CANDOWNL"));
  EXPECT_EQ("", Stored("bob", "CANDELDIR"));
  EXPECT_EQ("", Stored("carol", "CANDOWNL"));
  EXPECT_TRUE(prompts_.errors.isEmpty()) << prompts_.errors.join('\n').toStdString();
}

TEST_F(UsersTabTest, CancelAfterChoosingAHomeDirectory) {
  OpenWith({{"alice", "pw"}});
  const std::string home = Stored("alice", app::kHomeDirField);
  prompts_.chosen_directory = QString::fromStdString(dir_.Path().string());
  QTest::mouseClick(Find<QPushButton>("home_dir_button"), Qt::LeftButton);
  EXPECT_TRUE(model_->Editing());
  EXPECT_EQ(prompts_.chosen_directory, Find<QLineEdit>("home_dir_edit")->text());
  EXPECT_EQ(home, Stored("alice", app::kHomeDirField));  // not posted

  QTest::keyClick(Grid(), Qt::Key_Escape);
  EXPECT_FALSE(model_->Editing());
  EXPECT_EQ(home, Stored("alice", app::kHomeDirField));
  EXPECT_EQ(QString::fromStdString(home), Find<QLineEdit>("home_dir_edit")->text());

  // A cancelled chooser changes nothing.
  prompts_.chosen_directory.clear();
  QTest::mouseClick(Find<QPushButton>("home_dir_button"), Qt::LeftButton);
  EXPECT_FALSE(model_->Editing());
}

TEST_F(UsersTabTest, AddRowsBelowTheLastAndDeleteAfterConfirmation) {
  OpenWith({{"alice", "pw"}, {"bob", "pw"}});
  std::filesystem::create_directories(HomeOf("carol"));

  // Down from the last row appends a new one; an unchanged new row goes when the
  // grid loses the focus to something other than its own fields.
  SelectRow(1);
  Grid()->setFocus();
  QTest::keyClick(Grid(), Qt::Key_Down);
  EXPECT_EQ(3, model_->rowCount());
  EXPECT_TRUE(model_->Inserting());
  EXPECT_EQ("3", Find<QLineEdit>("id_edit")->text());
  emit static_cast<UserGrid*>(Grid())->FocusLeft();
  EXPECT_EQ(2, model_->rowCount());
  EXPECT_FALSE(model_->Inserting());

  QTest::keyClick(Grid(), Qt::Key_Insert);
  ASSERT_EQ(3, model_->rowCount());
  TypeInto("username_edit", "carol");
  // A new user needs a password.
  QTest::mouseClick(Find<QPushButton>("apply_button"), Qt::LeftButton);
  ASSERT_EQ(1, prompts_.errors.size());
  EXPECT_TRUE(prompts_.errors[0].contains("password")) << prompts_.errors[0].toStdString();
  EXPECT_TRUE(model_->Inserting());
  prompts_.errors.clear();
  TypeInto("password_edit", "c-secret");
  TypeInto("home_dir_edit", QString::fromStdString(HomeOf("carol").string()));
  QTest::mouseClick(Find<QCheckBox>("canupload_box"), Qt::LeftButton);
  QTest::mouseClick(Find<QPushButton>("apply_button"), Qt::LeftButton);
  ASSERT_TRUE(prompts_.errors.isEmpty()) << prompts_.errors.join('\n').toStdString();
  EXPECT_EQ(3, model_->rowCount());
  EXPECT_TRUE(app::VerifyPassword("c-secret", Stored("carol", app::kPasswordField)));
  EXPECT_EQ("True", Stored("carol", "CANUPLOAD"));
  EXPECT_EQ("False", Stored("carol", "CANDOWNL"));
  EXPECT_EQ("3", Stored("carol", app::kIdField));

  // Ctrl+Delete asks first; "no" keeps the user.
  SelectRow(1);
  prompts_.answer = false;
  QTest::keyClick(Grid(), Qt::Key_Delete, Qt::ControlModifier);
  EXPECT_EQ(1, prompts_.questions.size());
  EXPECT_EQ("pw", Stored("bob", app::kPasswordField));
  prompts_.answer = true;
  QTest::keyClick(Grid(), Qt::Key_Delete, Qt::ControlModifier);
  EXPECT_EQ("<no such user>", Stored("bob", app::kPasswordField));
  ASSERT_EQ(2, model_->rowCount());
  EXPECT_EQ("carol", model_->data(Cell(1, app::kUserNameField)).toString());
}

// A value the table must not take is refused with a message; the edit stays pending
// and nothing of it reaches the file.
TEST_F(UsersTabTest, RefusedSavesKeepTheEditPending) {
  OpenWith({{"alice", "pw"}, {"bob", "pw"}});
  const std::string before = test_support::ReadTextFile(DataDir() / "quillboxuser.dbf");
  struct Case {
    const char* field;
    QString value;
    const char* message_part;
  };
  const Case cases[] = {
      {"username_edit", "", "vuoto"},
      {"username_edit", "BOB", "Esiste già"},
      {"username_edit", QString(21, 'n'), "troppo lungo"},
      {"id_edit", "12a", "numero"},
      {"home_dir_edit", "relative/home", "assoluto"},
      {"home_dir_edit", "/no/such/quillbox/home", "non esiste"},
      {"home_dir_edit", QString::fromStdString(HomeOf("alice").string()) + " ", "assoluto"},
      {"home_dir_edit", QString::fromStdString((DataDir() / "quillboxuser.dbf").string()),
       "non esiste"},
      {"password_edit", "   ", "vuota"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field + std::string(" = ") + c.value.toStdString());
    prompts_.errors.clear();
    TypeInto("name_edit", "changed");
    TypeInto(c.field, c.value);
    QTest::mouseClick(Find<QPushButton>("apply_button"), Qt::LeftButton);
    ASSERT_FALSE(prompts_.errors.isEmpty());
    EXPECT_TRUE(prompts_.errors.join('\n').contains(c.message_part))
        << prompts_.errors.join('\n').toStdString();
    EXPECT_TRUE(model_->Editing());
    // Moving away is refused the same way.
    SelectRow(1);
    EXPECT_EQ(0, model_->CurrentRow());
    EXPECT_EQ(before, test_support::ReadTextFile(DataDir() / "quillboxuser.dbf"));
    QTest::keyClick(Grid(), Qt::Key_Escape);
    EXPECT_FALSE(model_->Editing());
  }
}

// A client logging in during an edit meets the last saved password; the edit stays.
TEST_F(UsersTabTest, LoginDuringAPendingEdit) {
  OpenWith({{"alice", app::HashPassword("old", 100)}});
  TypeInto("password_edit", "new");
  ASSERT_TRUE(model_->Editing());

  const uint16_t server_port = window_->Core().ConfiguredPort();
  auto log_in = [server_port](const std::string& password) {
    ftp::testing::FtpTestClient client(server_port);
    client.ReadReply();
    client.Send("USER alice");
    client.ReadReply();
    client.Send("PASS " + password);
    return client.ReadReply().code;
  };
  int old_code = 0;
  int new_code = 0;
  // The login runs on the server's thread while the window keeps its edit.
  std::thread client([&] {
    old_code = log_in("old");
    new_code = log_in("new");
  });
  client.join();
  EXPECT_EQ(230, old_code);
  EXPECT_EQ(530, new_code);
  EXPECT_TRUE(model_->Editing());
  EXPECT_EQ("***", Find<QLineEdit>("password_edit")->displayText());  // what was typed

  QTest::mouseClick(Find<QPushButton>("apply_button"), Qt::LeftButton);
  EXPECT_EQ(230, log_in("new"));
  EXPECT_EQ(530, log_in("old"));
}

// The text of the grid's row header of `row`: its number, or the mark of an edit.
QString RowHeader(const UserTableModel& model, int row) {
  return model.headerData(row, Qt::Vertical).toString();
}

// Tab goes through the tab as it reads: search, buttons, grid, then the fields in the
// design's order, the home-directory button, the rights and Applica; arrows move in
// the grid. (The grid used to keep Tab for its cells.)
TEST_F(UsersTabTest, TabLeavesTheGridAndReachesEveryControlInOrder) {
  OpenWith({{"alice", "pw"}, {"bob", "pw"}});
  Grid()->setFocus();
  const int column = Grid()->currentIndex().column();
  QTest::keyClick(Grid(), Qt::Key_Right);
  EXPECT_EQ(column + 1, Grid()->currentIndex().column());
  QTest::keyClick(Grid(), Qt::Key_Down);
  EXPECT_EQ(1, Grid()->currentIndex().row());
  QTest::keyClick(Grid(), Qt::Key_Up);
  EXPECT_EQ(0, Grid()->currentIndex().row());
  // Something to apply: Applica takes the focus only then.
  TypeInto("name_edit", "Alice");
  Grid()->setFocus();

  const QStringList expected = {
      "id_edit",         "username_edit", "password_edit", "name_edit",     "home_dir_edit",
      "home_dir_button", "candeldir_box", "canchgdir_box", "canupload_box", "candelfile_box",
      "cancreadir_box",  "candownl_box",  "apply_button"};
  QStringList reached;
  for (int i = 0; i < expected.size(); ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    reached << QApplication::focusWidget()->objectName();
  }
  EXPECT_EQ(expected.join(' ').toStdString(), reached.join(' ').toStdString());
  // Back from the first field to the grid; before the grid, the search and buttons.
  Find<QLineEdit>("id_edit")->setFocus();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
  EXPECT_EQ(Grid(), QApplication::focusWidget());
  Find<QLineEdit>("search_edit")->setFocus();
  reached.clear();
  for (int i = 0; i < 3; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    reached << QApplication::focusWidget()->objectName();
  }
  EXPECT_EQ("new_user_button delete_user_button user_grid", reached.join(' ').toStdString());
}

// The access key of each caption, lower case; "" when it has none.
QString AccessKey(const QString& caption) {
  const QRegularExpressionMatch match = QRegularExpression("&([^&])").match(caption);
  return match.hasMatch() ? match.captured(1).toLower() : QString();
}

// Every caption a tab shows, the strip's and the tabs' included, has its own access
// key; the key does what a click does.
TEST_F(UsersTabTest, EveryCaptionHasAnAccessKeyUniqueInItsTab) {
  OpenWith({{"alice", "pw"}});
  auto* tabs = Find<QTabWidget>("tabs");
  for (int tab = 0; tab < tabs->count(); ++tab) {
    SCOPED_TRACE(tabs->tabText(tab).toStdString());
    tabs->setCurrentIndex(tab);
    QCoreApplication::processEvents();
    QStringList captions;
    for (int i = 0; i < tabs->count(); ++i) captions << tabs->tabText(i);
    for (const QAbstractButton* button : window_->findChildren<QAbstractButton*>()) {
      if (button->isVisible() && !button->text().isEmpty()) captions << button->text();
    }
    for (const QLabel* label : window_->findChildren<QLabel*>()) {
      if (label->isVisible() && label->buddy() != nullptr) captions << label->text();
    }
    QStringList keys;
    for (const QString& caption : captions) {
      EXPECT_NE("", AccessKey(caption)) << caption.toStdString();
      keys << AccessKey(caption);
    }
    keys.removeDuplicates();
    EXPECT_EQ(captions.size(), keys.size()) << captions.join(", ").toStdString();
  }

  tabs->setCurrentIndex(1);
  QTest::keyClick(window_.get(), Qt::Key_O, Qt::AltModifier);
  EXPECT_EQ(Find<QLineEdit>("name_edit"), QApplication::focusWidget());
  // A button's key clicks it after a short flash.
  QTest::keyClick(window_.get(), Qt::Key_M, Qt::AltModifier);
  QTRY_VERIFY(Find<QCheckBox>("candeldir_box")->isChecked());
  EXPECT_TRUE(model_->HasChanges());
  QTest::keyClick(window_.get(), Qt::Key_A, Qt::AltModifier);
  QTRY_COMPARE(Stored("alice", "CANDELDIR"), std::string("True"));
  // With nothing to save Applica is disabled: its key does nothing, and types nothing
  // into the field with the focus.
  QTRY_VERIFY(!Find<QPushButton>("apply_button")->isEnabled());
  auto* name = Find<QLineEdit>("name_edit");
  name->setFocus();
  QTest::keyClick(name, Qt::Key_A, Qt::AltModifier);
  // As the X server hands it to the field when no enabled shortcut takes it.
  QKeyEvent alt_a(QEvent::KeyPress, Qt::Key_A, Qt::AltModifier, QStringLiteral("a"));
  QCoreApplication::sendEvent(name, &alt_a);
  QTest::qWait(200);
  EXPECT_EQ("", name->text());
  EXPECT_FALSE(model_->Editing());
  // A symbol some layouts give with AltGr, reported with Alt, still types.
  QKeyEvent alt_at(QEvent::KeyPress, Qt::Key_At, Qt::AltModifier, QStringLiteral("@"));
  QCoreApplication::sendEvent(name, &alt_at);
  EXPECT_EQ("@", name->text());
  QTest::keyClick(name, Qt::Key_Escape);
  QTest::keyClick(window_.get(), Qt::Key_Z, Qt::AltModifier);
  EXPECT_EQ(2, tabs->currentIndex());
}

// Ctrl+Tab and Ctrl+Shift+Tab change tabs wherever the focus is, the grid and the
// strip's buttons included.
TEST_F(UsersTabTest, CtrlTabChangesTabsFromAnywhere) {
  OpenWith({{"alice", "pw"}});
  auto* tabs = Find<QTabWidget>("tabs");
  struct Case {
    const char* focus;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int from;
    int to;
  };
  const Case cases[] = {
      {"user_grid", Qt::Key_Tab, Qt::ControlModifier, 1, 2},
      {"name_edit", Qt::Key_Tab, Qt::ControlModifier, 1, 2},
      {"candeldir_box", Qt::Key_Backtab, Qt::ControlModifier | Qt::ShiftModifier, 1, 0},
      {"restart_button", Qt::Key_Tab, Qt::ControlModifier, 2, 0},
      {"status_view", Qt::Key_Tab, Qt::ControlModifier, 0, 1},
      {"first_link_label", Qt::Key_PageUp, Qt::ControlModifier, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.focus);
    tabs->setCurrentIndex(c.from);
    QWidget* focus = Find<QWidget>(c.focus);
    focus->setFocus();
    QTest::keyClick(focus, c.key, c.modifiers);
    EXPECT_EQ(c.to, tabs->currentIndex());
  }
}

// The links and the home-directory button are reached and pressed with the keyboard.
TEST_F(UsersTabTest, LinksAndTheHomeButtonWorkFromTheKeyboard) {
  OpenWith({{"alice", "pw"}});
  auto* first = Find<QLabel>("first_link_label");
  auto* second = Find<QLabel>("second_link_label");
  Find<QTabWidget>("tabs")->setCurrentIndex(2);
  first->setFocus();
  ASSERT_EQ(first, QApplication::focusWidget());
  QTest::keyClick(first, Qt::Key_Return);
  QTest::keyClick(first, Qt::Key_Tab);
  EXPECT_EQ(second, QApplication::focusWidget());
  QTest::keyClick(second, Qt::Key_Space);
  ASSERT_EQ(2u, prompts_.opened.size());
  EXPECT_EQ(QUrl(AboutPage::kHomePage), prompts_.opened[0]);
  EXPECT_EQ(QUrl(AboutPage::kDocumentation), prompts_.opened[1]);

  Find<QTabWidget>("tabs")->setCurrentIndex(1);
  Find<QLineEdit>("home_dir_edit")->setFocus();
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  ASSERT_EQ(Find<QPushButton>("home_dir_button"), QApplication::focusWidget());
  prompts_.chosen_directory = QString::fromStdString(HomeOf("alice").string());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  EXPECT_EQ(prompts_.chosen_directory, Find<QLineEdit>("home_dir_edit")->text());
}

// Escape drops the whole pending edit from any control of the tab: typed text not yet
// written, ticked boxes, a new row. (In a check box, on a button or in the search
// field it used to do nothing.)
TEST_F(UsersTabTest, EscapeCancelsThePendingEditWhereverTheFocusIs) {
  OpenWith({{"alice", "pw"}, {"bob", "pw"}});
  const std::string before = test_support::ReadTextFile(DataDir() / "quillboxuser.dbf");
  const auto edit_bob = [&] {
    SelectRow(1);
    QTest::mouseClick(Find<QCheckBox>("candeldir_box"), Qt::LeftButton);
    auto* name = Find<QLineEdit>("name_edit");
    name->setFocus();
    QTest::keyClicks(name, "Roberto");  // typed, not yet written
  };
  const auto new_user = [&] {
    QTest::mouseClick(Find<QPushButton>("new_user_button"), Qt::LeftButton);
    QTest::keyClicks(QApplication::focusWidget(), "zed");
  };
  const char* focus_targets[] = {"id_edit",       "password_edit",   "name_edit",
                                 "home_dir_edit", "home_dir_button", "candeldir_box",
                                 "candownl_box",  "apply_button",    "user_grid",
                                 "search_edit",   "new_user_button", "delete_user_button"};
  for (const auto& [what, prepare] :
       {std::pair<const char*, std::function<void()>>{"edited row", edit_bob},
        {"new row", new_user}}) {
    for (const char* target : focus_targets) {
      SCOPED_TRACE(std::string(what) + ", Escape in " + target);
      prepare();
      ASSERT_TRUE(model_->HasChanges());
      QWidget* focus = Find<QWidget>(target);
      focus->setFocus();
      QTest::keyClick(focus, Qt::Key_Escape);
      EXPECT_FALSE(model_->Editing());
      EXPECT_FALSE(model_->HasChanges());
      EXPECT_EQ(2, model_->rowCount());
      EXPECT_NE("Roberto", Find<QLineEdit>("name_edit")->text());
      EXPECT_NE("zed", Find<QLineEdit>("username_edit")->text());
      EXPECT_FALSE(Find<QCheckBox>("candeldir_box")->isChecked());
      EXPECT_FALSE(Find<QPushButton>("apply_button")->isEnabled());
      EXPECT_EQ(before, test_support::ReadTextFile(DataDir() / "quillboxuser.dbf"));
    }
  }
  EXPECT_TRUE(prompts_.errors.isEmpty()) << prompts_.errors.join('\n').toStdString();
}

// A pending edit shows: the row's header is marked from the first key typed (a pencil,
// a star for a new row) and Applica is enabled exactly while something would be saved.
TEST_F(UsersTabTest, PendingEditIsMarkedAndApplyFollowsIt) {
  OpenWith({{"alice", "pw"}, {"bob", "pw"}});
  auto* apply = Find<QPushButton>("apply_button");
  auto* name = Find<QLineEdit>("name_edit");
  const QString edited = QString::fromUtf16(UserTableModel::kEditedMark);
  const QString added = QString::fromUtf16(UserTableModel::kNewMark);
  EXPECT_FALSE(apply->isEnabled());
  EXPECT_EQ("1", RowHeader(*model_, 0));

  name->setFocus();
  QTest::keyClick(name, Qt::Key_X);
  EXPECT_TRUE(model_->Editing());
  EXPECT_EQ(edited, RowHeader(*model_, 0));
  EXPECT_EQ("2", RowHeader(*model_, 1));
  EXPECT_TRUE(apply->isEnabled());
  EXPECT_EQ("x", name->text());              // marking the row does not refill the field
  QTest::keyClick(name, Qt::Key_Backspace);  // back as stored: nothing to save
  EXPECT_FALSE(apply->isEnabled());
  EXPECT_EQ("1", RowHeader(*model_, 0));

  QTest::mouseClick(Find<QCheckBox>("canupload_box"), Qt::LeftButton);
  EXPECT_TRUE(apply->isEnabled());
  EXPECT_EQ(edited, RowHeader(*model_, 0));
  QTest::mouseClick(apply, Qt::LeftButton);
  EXPECT_EQ("True", Stored("alice", "CANUPLOAD"));
  EXPECT_FALSE(apply->isEnabled());
  EXPECT_FALSE(model_->Editing());
  EXPECT_EQ("1", RowHeader(*model_, 0));

  // A new row is marked as new until saved; there is something to apply once typed.
  QTest::mouseClick(Find<QPushButton>("new_user_button"), Qt::LeftButton);
  EXPECT_EQ(added, RowHeader(*model_, 2));
  EXPECT_FALSE(apply->isEnabled());
  EXPECT_EQ(Find<QLineEdit>("username_edit"), QApplication::focusWidget());
  QTest::keyClicks(QApplication::focusWidget(), "carol");
  EXPECT_TRUE(apply->isEnabled());
  TypeInto("password_edit", "c-pw");
  TypeInto("home_dir_edit", QString::fromStdString(HomeOf("alice").string()));
  QTest::mouseClick(apply, Qt::LeftButton);
  ASSERT_TRUE(prompts_.errors.isEmpty()) << prompts_.errors.join('\n').toStdString();
  EXPECT_EQ("3", RowHeader(*model_, 2));
  EXPECT_FALSE(apply->isEnabled());
  EXPECT_TRUE(app::VerifyPassword("c-pw", Stored("carol", app::kPasswordField)));
}

// The buttons and the grid's menu add and delete users; the question names the user.
TEST_F(UsersTabTest, NewAndDeleteButtonsAndTheGridMenu) {
  OpenWith({{"alice", "pw"}, {"bob", "pw"}, {"carol", "pw"}});
  SelectRow(1);
  prompts_.answer = false;
  QTest::mouseClick(Find<QPushButton>("delete_user_button"), Qt::LeftButton);
  ASSERT_EQ(1, prompts_.questions.size());
  EXPECT_EQ("Eliminare l'utente bob?", prompts_.questions[0].toStdString());
  EXPECT_EQ("pw", Stored("bob", app::kPasswordField));
  prompts_.answer = true;
  QTest::mouseClick(Find<QPushButton>("delete_user_button"), Qt::LeftButton);
  EXPECT_EQ("<no such user>", Stored("bob", app::kPasswordField));
  EXPECT_EQ(2, model_->rowCount());

  // The menu of a right click on a row offers both, with the grid's keys.
  QStringList offered;
  const auto choose = [&](int action) {
    QTimer::singleShot(0, [&offered, action] {
      auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
      ASSERT_NE(nullptr, menu);
      offered.clear();
      for (QAction* item : menu->actions()) {
        offered << item->text() + "|" + item->shortcut().toString(QKeySequence::NativeText);
      }
      menu->actions()[action]->trigger();
      menu->close();
    });
    const QRect cell = Grid()->visualRect(Shown(model_->index(1, 1)));
    emit Grid()->customContextMenuRequested(cell.center());
  };
  prompts_.questions.clear();
  choose(1);
  EXPECT_EQ(2, offered.size()) << offered.join(", ").toStdString();
  EXPECT_TRUE(offered.value(0).startsWith("&Nuovo utente|")) << offered.join(", ").toStdString();
  EXPECT_TRUE(offered.value(1).startsWith("E&limina utente|")) << offered.join(", ").toStdString();
  ASSERT_EQ(1, prompts_.questions.size());
  EXPECT_EQ("Eliminare l'utente carol?", prompts_.questions[0].toStdString());
  EXPECT_EQ(1, model_->rowCount());
  choose(0);
  EXPECT_TRUE(model_->Inserting());
  EXPECT_EQ(2, model_->rowCount());
  window_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  // An untouched new row goes without a question; a typed one asks first.
  prompts_.questions.clear();
  QTest::mouseClick(Find<QPushButton>("delete_user_button"), Qt::LeftButton);
  EXPECT_TRUE(prompts_.questions.isEmpty());
  EXPECT_EQ(1, model_->rowCount());
  QTest::mouseClick(Find<QPushButton>("new_user_button"), Qt::LeftButton);
  QTest::keyClicks(Find<QLineEdit>("username_edit"), "zed");
  QTest::mouseClick(Find<QPushButton>("delete_user_button"), Qt::LeftButton);
  EXPECT_EQ("Eliminare il nuovo utente non salvato?", prompts_.questions.join('|').toStdString());
  EXPECT_EQ(1, model_->rowCount());
}

// The names of the users the grid shows, top to bottom.
QStringList ShownUsers(QAbstractItemView& grid, const UserTableModel& model) {
  QStringList users;
  for (int row = 0; row < grid.model()->rowCount(); ++row) {
    users << grid.model()->index(row, model.Column(app::kUserNameField)).data().toString();
  }
  return users;
}

// The search field shows the users whose name or full name holds the text, in any
// letter case; the row of a pending edit stays in view until it is saved.
TEST_F(UsersTabTest, SearchFiltersByUserNameOrFullName) {
  OpenWith({{"alice", "pw"}, {"bob", "pw"}, {"carol", "pw"}, {"dave", "pw"}});
  const std::pair<const char*, const char*> full_names[] = {
      {"alice", "Alice Rossi"}, {"bob", "Roberto Bianchi"}, {"carol", "Carla Rossi"}};
  for (const auto& [user, full_name] : full_names) {
    SelectRow(model_->Column(app::kUserNameField) >= 0 ? ShownUsers(*Grid(), *model_).indexOf(user)
                                                       : 0);
    TypeInto("name_edit", full_name);
    QTest::mouseClick(Find<QPushButton>("apply_button"), Qt::LeftButton);
  }
  QAbstractItemModelTester view_tester(&Page().View(),
                                       QAbstractItemModelTester::FailureReportingMode::Warning);
  auto* search = Find<QLineEdit>("search_edit");
  struct Case {
    const char* text;
    QStringList shown;
  };
  const Case cases[] = {
      {"", {"alice", "bob", "carol", "dave"}},
      {"ROSSI", {"alice", "carol"}},
      {"bob", {"bob"}},
      {"bert", {"bob"}},  // in the full name only
      {"  dave ", {"dave"}},
      {"a", {"alice", "bob", "carol", "dave"}},
      {"nessuno", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    search->setText(c.text);
    EXPECT_EQ(c.shown.join(',').toStdString(),
              ShownUsers(*Grid(), *model_).join(',').toStdString());
    // The fields show a user the grid shows.
    if (!c.shown.isEmpty()) {
      EXPECT_TRUE(c.shown.contains(Find<QLineEdit>("username_edit")->text()));
      EXPECT_EQ(Find<QLineEdit>("username_edit")->text(),
                Grid()->currentIndex().siblingAtColumn(1).data().toString());
    }
  }

  // An edit that takes carol out of the search keeps her in view until it is saved.
  search->setText("rossi");
  SelectRow(2);
  ASSERT_EQ("carol", Find<QLineEdit>("username_edit")->text());
  TypeInto("name_edit", "Carla Verdi");
  search->setText("ross");
  EXPECT_EQ("alice,carol", ShownUsers(*Grid(), *model_).join(',').toStdString());
  QTest::mouseClick(Find<QPushButton>("apply_button"), Qt::LeftButton);
  EXPECT_EQ("alice", ShownUsers(*Grid(), *model_).join(',').toStdString());
  // So does a new row, whose name is still empty.
  QTest::mouseClick(Find<QPushButton>("new_user_button"), Qt::LeftButton);
  EXPECT_EQ("alice,", ShownUsers(*Grid(), *model_).join(',').toStdString());
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  // Escape in the search field with no edit pending clears the search.
  search->setFocus();
  QTest::keyClick(search, Qt::Key_Escape);
  EXPECT_EQ("", search->text());
  EXPECT_EQ(4, Grid()->model()->rowCount());
}

// A click on a column header sorts what the grid shows (IDs as numbers), a second
// click the other way, a third goes back to the table's order; the table itself and
// the model keep their order.
TEST_F(UsersTabTest, HeaderClickSortsTheViewNotTheTable) {
  OpenWith({{"alice", "pw"}, {"Bob", "pw"}, {"carol", "pw"}});
  for (const auto& [row, id] : {std::pair{0, "10"}, {1, "9"}, {2, "2"}}) {
    SelectRow(row);
    TypeInto("id_edit", id);
    QTest::mouseClick(Find<QPushButton>("apply_button"), Qt::LeftButton);
  }
  ASSERT_TRUE(prompts_.errors.isEmpty()) << prompts_.errors.join('\n').toStdString();
  const std::string before = test_support::ReadTextFile(DataDir() / "quillboxuser.dbf");
  QHeaderView* header = Grid()->horizontalHeader();
  const auto click_header = [&](const char* field) {
    const int column = model_->Column(field);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(column) + 5, 5));
  };
  struct Case {
    const char* field;
    QStringList shown;
  };
  const Case cases[] = {
      {app::kIdField, {"carol", "Bob", "alice"}},
      {app::kIdField, {"alice", "Bob", "carol"}},
      {app::kIdField, {"alice", "Bob", "carol"}},  // table order again
      {app::kUserNameField, {"alice", "Bob", "carol"}},
      {app::kUserNameField, {"carol", "Bob", "alice"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    click_header(c.field);
    EXPECT_EQ(c.shown.join(',').toStdString(),
              ShownUsers(*Grid(), *model_).join(',').toStdString());
    // The current user stays current and shown.
    EXPECT_EQ(Find<QLineEdit>("username_edit")->text(),
              Grid()->currentIndex().siblingAtColumn(1).data().toString());
  }
  EXPECT_EQ("alice", model_->data(Cell(0, app::kUserNameField)).toString());
  EXPECT_EQ("carol", model_->data(Cell(2, app::kUserNameField)).toString());
  EXPECT_EQ(before, test_support::ReadTextFile(DataDir() / "quillboxuser.dbf"));
}

// Adds a user as another program would, through a cursor of its own.
void AddOutside(const std::filesystem::path& dir, const std::string& name) {
  dbf::DbfTable table;
  app::ConfigureUserTable(table, dir.string());
  table.Open();
  table.Append();
  table.FieldByName(app::kIdField)->SetAsString("99");
  table.FieldByName(app::kUserNameField)->SetAsString(name);
  table.FieldByName(app::kPasswordField)->SetAsString("outside");
  table.Post();
  table.Close();
}

// Each column is as wide as what it shows, a value saved later included; HOMEDIR takes
// the rest of the width; a taller window shows more rows.
TEST_F(UsersTabTest, ColumnsFitTheirContentAndTheGridFillsItsSpace) {
  OpenWith({{"alice", "pw"}, {"bob", "pw"}});
  QHeaderView* header = Grid()->horizontalHeader();
  const int home = model_->Column(app::kHomeDirField);
  const auto fits = [&](int column, const QString& text) {
    return Grid()->fontMetrics().horizontalAdvance(text) < Grid()->columnWidth(column);
  };
  for (int column = 0; column < model_->columnCount(); ++column) {
    SCOPED_TRACE(column);
    EXPECT_TRUE(fits(column, model_->headerData(column, Qt::Horizontal).toString()));
    EXPECT_TRUE(fits(column, model_->index(0, column).data().toString()));
    EXPECT_EQ(column == home ? QHeaderView::Stretch : QHeaderView::Interactive,
              header->sectionResizeMode(column));
  }
  window_->resize(window_->width() + 1000, window_->height());
  QCoreApplication::processEvents();
  // With room to spare the columns fill the width exactly: HOMEDIR took the rest.
  EXPECT_EQ(header->viewport()->width(), header->length());
  EXPECT_TRUE(fits(home, model_->index(0, home).data().toString()));

  const QString long_name = "Alessandra Maria Rossi Bianchi";
  TypeInto("name_edit", long_name);
  QTest::mouseClick(Find<QPushButton>("apply_button"), Qt::LeftButton);
  EXPECT_TRUE(fits(model_->Column(app::kFullNameField), long_name));

  for (int i = 0; i < 20; ++i) AddOutside(DataDir(), "user" + std::to_string(i));
  Page().Reload();
  const int shown_before = Grid()->viewport()->height() / Grid()->rowHeight(0);
  window_->resize(window_->width(), window_->height() + 200);
  QCoreApplication::processEvents();
  EXPECT_EQ(shown_before + 200 / Grid()->rowHeight(0),
            Grid()->viewport()->height() / Grid()->rowHeight(0));
}

// Every way of removing or cancelling a row while an edit is pending leaves the
// table free: a client logs in at once afterwards. (Cancelling a new row after a
// refused save once hung the window and every login: removing the row ran the
// views' own commits while the table's lock was held.)
TEST_F(UsersTabTest, CancellingOrRemovingARowWithAnEditPendingKeepsLoginsWorking) {
  OpenWith({{"alice", app::HashPassword("pw", 100)}, {"bob", "pw"}});
  const uint16_t server_port = window_->Core().ConfiguredPort();
  const auto logs_in = [server_port] {
    int code = 0;
    std::thread client([&] {
      ftp::testing::FtpTestClient session(server_port);
      session.ReadReply(1000);
      session.Send("USER alice");
      session.ReadReply(1000);
      session.Send("PASS pw");
      code = session.ReadReply(1000).code;
    });
    client.join();
    return code == 230;
  };
  const auto new_row_typed = [&] {
    Grid()->setFocus();
    QTest::keyClick(Grid(), Qt::Key_Insert);
    TypeInto("username_edit", "zed");
    TypeInto("password_edit", "zed-pw");
    TypeInto("home_dir_edit", QString::fromStdString(HomeOf("alice").string()));
  };
  const auto name_edited = [&] {
    SelectRow(1);
    TypeInto("name_edit", "Bob Pending");
  };
  const auto cell_editor_open = [&] {
    new_row_typed();
    Grid()->setCurrentIndex(
        Shown(model_->index(model_->CurrentRow(), model_->Column(app::kFullNameField))));
    Grid()->edit(Grid()->currentIndex());
    QTest::keyClicks(QApplication::focusWidget(), "typed in the cell");
  };
  struct Case {
    const char* path;
    std::function<void()> prepare;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"refused save of a name added outside, then Escape on the new row",
       [&] {
         AddOutside(DataDir(), "zed");
         new_row_typed();
         QTest::mouseClick(Find<QPushButton>("apply_button"), Qt::LeftButton);
         ASSERT_EQ(1, prompts_.errors.size());
         EXPECT_TRUE(prompts_.errors[0].contains("Esiste già un utente di nome \"zed\""))
             << prompts_.errors[0].toStdString();
         prompts_.errors.clear();
         Grid()->setFocus();
         Grid()->setCurrentIndex(Shown(model_->index(model_->CurrentRow(), 1)));
       },
       [&] { QTest::keyClick(Grid(), Qt::Key_Escape); }},
      {"Escape in the fields on a new row", new_row_typed,
       [&] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape); }},
      {"Escape twice with a cell editor open on a new row", cell_editor_open,
       [&] {
         QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);  // closes the editor
         QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
       }},
      {"the grid loses the focus on an unchanged new row",
       [&] {
         Grid()->setFocus();
         QTest::keyClick(Grid(), Qt::Key_Insert);
       },
       [&] { emit static_cast<UserGrid*>(Grid())->FocusLeft(); }},
      {"Ctrl+Delete of a new row with a cell editor open", cell_editor_open,
       [&] { QTest::keyClick(Grid(), Qt::Key_Delete, Qt::ControlModifier); }},
      {"Escape on an edited row", name_edited, [&] { QTest::keyClick(Grid(), Qt::Key_Escape); }},
      {"Ctrl+Delete of an edited row", name_edited,
       [&] { QTest::keyClick(Grid(), Qt::Key_Delete, Qt::ControlModifier); }},
      {"a reload with an edit pending", name_edited,
       [&] {
         AddOutside(DataDir(), "yann");
         Page().Reload();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    prompts_.errors.clear();
    c.prepare();
    ASSERT_TRUE(model_->Editing());
    c.end();
    QCoreApplication::processEvents();
    EXPECT_FALSE(model_->Editing());
    EXPECT_TRUE(logs_in());
    EXPECT_TRUE(prompts_.errors.isEmpty()) << prompts_.errors.join('\n').toStdString();
  }
  EXPECT_EQ("<no such user>", Stored("bob", app::kPasswordField));  // deleted above
}

// Users added, changed or removed by another program show in the grid; the selected
// user stays selected, and a pending edit is neither lost nor overwritten: the grid
// catches up once it is saved.
TEST_F(UsersTabTest, ChangesMadeOutsideTheWindowAppear) {
  OpenWith({{"alice", "pw"}, {"bob", "pw"}});
  SelectRow(1);
  AddOutside(DataDir(), "carol");
  QTRY_COMPARE_WITH_TIMEOUT(model_->rowCount(), 3, 5000);
  EXPECT_EQ("bob", Find<QLineEdit>("username_edit")->text());
  EXPECT_EQ(1, model_->CurrentRow());
  EXPECT_EQ(1, Grid()->currentIndex().row());

  TypeInto("name_edit", "Bob Pending");
  AddOutside(DataDir(), "dave");
  QTest::qWait(300);
  EXPECT_EQ(3, model_->rowCount());
  EXPECT_TRUE(model_->Editing());
  EXPECT_EQ("Bob Pending", Find<QLineEdit>("name_edit")->text());
  QTest::mouseClick(Find<QPushButton>("apply_button"), Qt::LeftButton);
  ASSERT_TRUE(prompts_.errors.isEmpty()) << prompts_.errors.join('\n').toStdString();
  QTRY_COMPARE_WITH_TIMEOUT(model_->rowCount(), 4, 5000);
  EXPECT_EQ("Bob Pending", Stored("bob", app::kFullNameField));
  EXPECT_EQ("bob", Find<QLineEdit>("username_edit")->text());
}

// The window reads the table again for what other programs write, not for its own
// saves: what quillbox-users writes right after one of them still shows, a new user
// as well as a record changed in place.
TEST_F(UsersTabTest, TheToolsChangesShowAfterTheWindowsOwnSaves) {
  OpenWith({{"alice", "pw"}, {"bob", "pw"}});
  const auto run_tool = [this](const QStringList& arguments) {
    QProcess tool;
    tool.start(QString::fromUtf8(QB_USERS_TOOL),
               QStringList{"--dir", QString::fromStdString(DataDir().string())} + arguments);
    tool.write("pw-tool\n");
    tool.closeWriteChannel();
    ASSERT_TRUE(tool.waitForFinished(10000));
    EXPECT_EQ(0, tool.exitCode()) << tool.readAllStandardError().toStdString();
  };
  SelectRow(1);
  TypeInto("name_edit", "Bob Own");
  QTest::mouseClick(Find<QPushButton>("apply_button"), Qt::LeftButton);
  run_tool({"add", "carol", "--home", QString::fromStdString(DataDir().string())});
  // Shown at the tool's notification, not at the window's later reading.
  QTRY_COMPARE_WITH_TIMEOUT(model_->rowCount(), 3, 1500);

  TypeInto("name_edit", "Bob Own Again");
  QTest::mouseClick(Find<QPushButton>("apply_button"), Qt::LeftButton);
  run_tool({"set", "alice", "--name", "Alice Fuori"});
  QTRY_COMPARE_WITH_TIMEOUT(model_->data(Cell(0, app::kFullNameField)).toString(),
                            QStringLiteral("Alice Fuori"), 1500);
  EXPECT_EQ("Bob Own Again", model_->data(Cell(1, app::kFullNameField)).toString());
  EXPECT_TRUE(prompts_.errors.isEmpty()) << prompts_.errors.join('\n').toStdString();
}

}  // namespace
}  // namespace quillbox::ui
