#include "ui/user_table_model.h"

#include <functional>
#include <string>
#include <thread>

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTest>

#include "app/password_hash.h"
#include "app/user_table_schema.h"
#include "dbf/dbf_table.h"
#include "ftp/tests/ftp_test_client.h"
#include "net/tcp.h"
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

}  // namespace
}  // namespace quillbox::ui
