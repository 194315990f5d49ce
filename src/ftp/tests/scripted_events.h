/*
 * Gives the FTP tests a real server whose behaviour is scripted through function objects. A test
 * fills in the hooks of ScriptedEvents and adjusts the options, then calls Start on TestServer,
 * which builds a server around both and switches it on. From then on the server calls the
 * overrides, and each forwards to its hook or falls back to a default. Hooks can run on a
 * connection's thread, so state they share with the test needs its own locking.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "ftp/control/ftp_events.h"
#include "ftp/control/ftp_server.h"
#include "ftp/data/stream.h"
#include "ftp/listing/ftp_engine.h"
#include "ftp/listing/list_output.h"

namespace quillbox::ftp::testing {

// Events whose calls run what a test sets; an operation left unset refuses,
// a notification left unset does nothing, and every login fails.
class ScriptedEvents : public FtpEvents {
 public:
  using PathCall = std::function<void(FtpSession&, const std::string&)>;
  using StreamCall = std::function<std::unique_ptr<Stream>(FtpSession&, const std::string&)>;

  std::function<void(FtpSession&, const std::string&)> connection_failed;
  std::function<void(const std::string&)> connection_lost;
  // Left unset, the user name itself serves as the key.
  std::function<std::string(const std::string&)> login_key;
  std::function<bool(FtpSession&, const std::string&, const std::string&)> check_login;
  std::function<void(FtpSession&)> logged_in;
  PathCall client_identified;
  PathCall change_directory;
  std::function<int64_t(FtpSession&, const std::string&)> file_size;
  PathCall make_directory;
  PathCall remove_directory;
  PathCall delete_file;
  // Counts as a notification: left unset, the first half of a rename passes, and a missing
  // rename_file refuses the second half.
  PathCall rename_from;
  std::function<void(FtpSession&, const std::string&, const std::string&)> rename_file;
  StreamCall retrieve_file;
  // The last argument is true when the upload is to be appended.
  std::function<std::unique_ptr<Stream>(FtpSession&, const std::string&, bool)> store_file;
  StreamCall store_unique_file;
  // Left unset, the listing comes out empty instead of being refused.
  std::function<void(FtpSession&, const std::string&, ListOutput&, Listing)> list_directory;
  std::function<std::chrono::sys_seconds(FtpSession&, const std::string&)> file_date;
  std::function<std::chrono::sys_seconds(FtpSession&, const std::string&, std::chrono::sys_seconds)>
      set_modified_time;
  std::function<void(FtpSession&, const std::string&, uint32_t)> change_mode;

  void ConnectionFailed(FtpSession& session, const std::string& reason) override {
    // Calling an empty std::function throws std::bad_function_call, so optional hooks are tested
    // first.
    if (connection_failed) connection_failed(session, reason);
  }
  void ConnectionLost(const std::string& reason) override {
    if (connection_lost) connection_lost(reason);
  }
  std::string LoginKey(const std::string& user_name) override {
    return login_key ? login_key(user_name) : user_name;
  }
  bool CheckLogin(FtpSession& session, const std::string& user_name,
                  const std::string& password) override {
    // The short circuit yields false when no hook is set, so a test that needs a logged-in client
    // must set one.
    return check_login && check_login(session, user_name, password);
  }
  void LoggedIn(FtpSession& session) override {
    if (logged_in) logged_in(session);
  }
  void ClientIdentified(FtpSession& session, const std::string& text) override {
    if (client_identified) client_identified(session, text);
  }
  void ChangeDirectory(FtpSession& session, const std::string& directory) override {
    // Required throws before anything is called, so an unset operation reaches the server as an
    // exception that carries a message.
    Required(change_directory)(session, directory);
  }
  int64_t FileSize(FtpSession& session, const std::string& file_name) override {
    return Required(file_size)(session, file_name);
  }
  void MakeDirectory(FtpSession& session, const std::string& directory) override {
    Required(make_directory)(session, directory);
  }
  void RemoveDirectory(FtpSession& session, const std::string& directory) override {
    Required(remove_directory)(session, directory);
  }
  void DeleteFile(FtpSession& session, const std::string& path_name) override {
    Required(delete_file)(session, path_name);
  }
  void RenameFrom(FtpSession& session, const std::string& old_name) override {
    if (rename_from) rename_from(session, old_name);
  }
  void RenameFile(FtpSession& session, const std::string& old_name,
                  const std::string& new_name) override {
    Required(rename_file)(session, old_name, new_name);
  }
  std::unique_ptr<Stream> RetrieveFile(FtpSession& session, const std::string& file_name) override {
    // The hook's unique_ptr is passed straight on, so the caller owns the stream. A test that
    // keeps a raw pointer to it may use that pointer only while the server holds the stream.
    return Required(retrieve_file)(session, file_name);
  }
  std::unique_ptr<Stream> StoreFile(FtpSession& session, const std::string& file_name,
                                    bool append) override {
    return Required(store_file)(session, file_name, append);
  }
  std::unique_ptr<Stream> StoreUniqueFile(FtpSession& session,
                                          const std::string& file_name) override {
    return Required(store_unique_file)(session, file_name);
  }
  void ListDirectory(FtpSession& session, const std::string& path, ListOutput& listing,
                     Listing what) override {
    if (list_directory) list_directory(session, path, listing, what);
  }
  std::chrono::sys_seconds FileDate(FtpSession& session, const std::string& file_name) override {
    return Required(file_date)(session, file_name);
  }
  std::chrono::sys_seconds SetModifiedTime(FtpSession& session, const std::string& file_name,
                                           std::chrono::sys_seconds modified) override {
    return Required(set_modified_time)(session, file_name, modified);
  }
  void ChangeMode(FtpSession& session, const std::string& file_name, uint32_t mode) override {
    Required(change_mode)(session, file_name, mode);
  }

 private:
  // A template because the hooks have different signatures. It returns a reference to the member
  // it was given, so the call follows without copying the function object.
  template <class Call>
  static const Call& Required(const Call& call) {
    if (!call) throw std::runtime_error("Not served here.");
    return call;
  }
};

// A server with every command set, made from options a test may change
// before each (re)start, and its scripted events.
class TestServer {
 public:
  // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
  // number is known only after Start, through the server's BoundPort.
  TestServer() { options.bindings_.push_back(SocketBinding{"127.0.0.1", 0}); }

  // Makes the server from the options as they are now and switches it on.
  void Start() {
    // Destroys the old server first. The assignment alone would build the new one while the old
    // still exists, and the two could compete for a fixed port.
    server_.reset();
    server_ = MakeFtpServer(options, events);
    // AddCommandSet takes over the set it is given, so a restart needs new ones; that is why
    // factories are stored. They are added before the server is switched on, so the first client
    // already finds them.
    for (auto& add : extra_sets) server_->AddCommandSet(add());
    server_->SetActive(true);
  }
  // Valid only after Start; before that there is no server to refer to.
  FtpServer& operator*() { return *server_; }
  FtpServer* operator->() { return server_.get(); }

  FtpServerOptions options;
  ScriptedEvents events;
  // Command sets a test adds behind the engine's own, made afresh for each start.
  std::vector<std::function<std::unique_ptr<CommandSet>()>> extra_sets;

 private:
  // Declared last so that it is destroyed first, while the events and options it was made from
  // still exist.
  std::unique_ptr<FtpServer> server_;
};

}  // namespace quillbox::ftp::testing
