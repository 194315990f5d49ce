#pragma once

#include <string>
#include <vector>

#include "ftp/control/command.h"
#include "ftp/control/command_set.h"
#include "ftp/control/failed_logins.h"

namespace quillbox::ftp {

class FtpServer;
class FtpSession;

// The login and information commands, SITE and OPTS themselves, and the
// commands this server knows but does not serve. The server adds this set
// itself, first.
class ControlCommands : public CommandSet {
 public:
  explicit ControlCommands(FtpServer& server) : server_(server) {}

  void Register(CommandTables& tables) override;
  void AddFeatures(const FtpSession& session, Features& features) const override;

  // HELP's column layout of a list of names, as text with CR after each row.
  static std::string HelpText(const std::vector<std::string>& names);

 private:
  void AddMainCommands(CommandHandlers& table);
  void AddSiteCommands(CommandHandlers& table);
  void AddOptsCommands(CommandHandlers& table);

  void CommandUSER(Command& command);
  void CommandPASS(Command& command);
  void CommandACCT(Command& command);
  void CommandREIN(Command& command);
  void CommandXAUT(Command& command);
  void AuthenticateUser(Command& command);
  static void DisconUser(Command& command);
  // Waits until the refusal's turn to be answered comes, later for a name that
  // keeps failing; a stop of the server ends the wait.
  static void DelayRefusal(FtpSession& session, FailedLogins::Attempt& attempt);
  bool IsAnonymousName(const std::string& name) const;
  void CommandHELP(Command& command);
  void CommandSYST(Command& command);
  void CommandFEAT(Command& command);
  void CommandOPTS(Command& command);
  void CommandOptsUTF8(Command& command);
  void CommandCLNT(Command& command);
  void CommandMFCT(Command& command);
  void CommandSITE(Command& command);
  void CommandSiteHELP(Command& command);
  void CommandSiteZONE(Command& command);

  FtpServer& server_;
  CommandHandlers* site_commands_ = nullptr;
  CommandHandlers* opts_commands_ = nullptr;
  FailedLogins failed_logins_;
};

}  // namespace quillbox::ftp
