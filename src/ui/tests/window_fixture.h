#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <gtest/gtest.h>

#include "app/first_setup.h"
#include "app/user_record.h"
#include "app/user_table.h"
#include "app/user_table_schema.h"
#include "dbf/dbf_table.h"
#include "tests/support/temp_dir.h"
#include "ui/main_window.h"
#include "ui/prompts.h"

namespace quillbox::ui::testing {

// What the window asked and showed, and how the test answers.
struct PromptLog {
  QStringList errors;
  QStringList questions;
  bool answer = true;
  QString chosen_directory;
  std::vector<QUrl> opened;
  bool has_file_viewer = false;  // whether the desktop opens files the window hands it
  QStringList files_opened;
  // When set, the window may offer a first run, which is answered with `first_user`
  // (through the real set-up), or cancelled when there is none.
  bool offers_first_run = false;
  std::optional<app::FirstUser> first_user;
  std::vector<std::filesystem::path> first_run_offers;

  std::unique_ptr<Prompts> Make() {
    auto prompts = std::make_unique<Prompts>();
    prompts->show_error = [this](const QString& message) { errors << message; };
    prompts->confirm = [this](const QString& question) {
      questions << question;
      return answer;
    };
    prompts->choose_directory = [this] { return chosen_directory; };
    prompts->open_url = [this](const QUrl& address) { opened.push_back(address); };
    prompts->open_file = [this](const QString& path) {
      files_opened << path;
      return has_file_viewer;
    };
    if (offers_first_run) {
      prompts->first_run = [this](const std::filesystem::path& data_dir,
                                  const std::function<void(const app::FirstUser&)>& set_up) {
        first_run_offers.push_back(data_dir);
        if (!first_user) return false;
        set_up(*first_user);
        return true;
      };
    }
    return prompts;
  }
};

// One stored user, as a test lays it into the table.
struct StoredUser {
  std::string name;
  std::string password;  // as stored: plain text or a hash
  bool with_home = true;
};

// A user table in a temporary data directory (the traffic log goes there too), the
// working directory moved there so that nothing lands elsewhere, and a window over it
// once Open is called.
class WindowTest : public ::testing::Test {
 protected:
  WindowTest() : saved_cwd_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir_.Path());
  }
  ~WindowTest() override {
    window_.reset();
    std::filesystem::current_path(saved_cwd_);
  }

  std::filesystem::path DataDir() const { return dir_.Path(); }
  std::filesystem::path HomeOf(const std::string& user) const {
    return dir_.Path() / "homes" / user;
  }

  void CreateTable(const std::vector<StoredUser>& users) {
    app::CreateUserTable(DataDir().string());
    dbf::DbfTable table;
    app::ConfigureUserTable(table, DataDir().string());
    table.Open();
    int id = 1;
    for (const StoredUser& user : users) {
      if (user.with_home) std::filesystem::create_directories(HomeOf(user.name));
      table.Append();
      table.FieldByName(app::kIdField)->SetAsString(std::to_string(id++));
      table.FieldByName(app::kUserNameField)->SetAsString(user.name);
      table.FieldByName(app::kPasswordField)->SetAsString(user.password);
      table.FieldByName(app::kHomeDirField)
          ->SetAsString(user.with_home ? HomeOf(user.name).string() : "");
      for (app::Right right : app::kRights) {
        table.FieldByName(app::RightField(right))->SetAsBoolean(right == app::Right::Download);
      }
      table.Post();
    }
    table.Close();
  }

  // Port 0 asks for no particular port: tests that need one write the INI file.
  void WritePort(uint16_t port) {
    test_support::WriteTextFile(DataDir() / "quillbox.ini",
                                "[Server]\nPorta=" + std::to_string(port) + "\n");
  }

  MainWindow& Open() {
    window_ = std::make_unique<MainWindow>(DataDir(), prompts_.Make());
    window_->show();
    window_->OnWindowCreate();
    // Layouts place the widgets once the events they posted have run.
    QCoreApplication::processEvents();
    return *window_;
  }

  template <typename Widget>
  Widget* Find(const char* name) {
    auto* widget = window_->findChild<Widget*>(QLatin1String(name));
    EXPECT_NE(nullptr, widget) << name;
    return widget;
  }

  // A field of a stored user, read through a cursor of its own.
  std::string Stored(const std::string& user, const char* field) {
    dbf::DbfTable table;
    app::ConfigureUserTable(table, DataDir().string());
    table.Open();
    if (!table.Locate(app::kUserNameField, user, {})) return "<no such user>";
    return table.FieldByName(field)->AsString();
  }

  test_support::TempDir dir_;
  PromptLog prompts_;
  std::unique_ptr<MainWindow> window_;

 private:
  std::filesystem::path saved_cwd_;
};

}  // namespace quillbox::ui::testing
