#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "ftp/control/command.h"

namespace quillbox::ftp {

class FtpSession;

// The handler tables a command set adds its entries to. Filled before the
// server first starts and only read while connections run.
struct CommandTables {
  CommandHandlers& main;
  // The commands answered while a transfer runs; every other line waits for its end.
  CommandHandlers& during_transfer;
  CommandHandlers& site;  // the subcommands of SITE
  CommandHandlers& opts;  // the options of OPTS
};

// What FEAT tells a client, gathered from every command set.
struct Features {
  std::vector<std::string> lines;  // whole lines, sorted when sent
  std::vector<std::string> opts;   // the options OPTS takes, sorted into one line
  std::vector<std::string> site;   // the SITE subcommands, in the order given
};

// The commands of one concern: their handlers, their table entries and their
// FEAT lines. The server owns its sets and runs their handlers on the
// connection threads.
class CommandSet {
 public:
  virtual ~CommandSet() = default;
  virtual void Register(CommandTables& tables) = 0;
  virtual void AddFeatures(const FtpSession& session, Features& features) const {
    (void)session;
    (void)features;
  }
};

// How a table entry treats the login-required check.
enum class Login {
  None,               // no check
  First,              // 530 before anything else
  AfterAvailability,  // the availability answer first, then the check
  InHandler,          // the handler checks at its own moment
  FirstAs550,         // as First, but 550 "Requested file action not taken."
};

// What an entry answers, after its login check, when it is not offered:
// the command is known but this server does not serve it.
enum class Unavailable { Serve, SyntaxError, NotImplemented };

// One entry of a set's table: `handler` is a method of the set, or none for
// an entry whose fixed reply is all it answers.
template <class Set>
struct CommandRow {
  const char* command;
  const char* help;  // HELP's text for the command, lines split at "\n"
  Login login;
  int exception_code;  // the code of the reply to a handler's error; 0: the table's
  void (Set::*handler)(Command&);
  Unavailable unavailable = Unavailable::Serve;  // set: never offered
  const char* mark = "";                         // after the name in HELP's list
};

// Adds an entry with its help text, mark and error code, and gives it a
// handler that runs `run` behind the login and availability checks (none
// when `run` is empty).
CommandHandler& AddCommandEntry(CommandHandlers& table, const char* command, const char* help,
                                int exception_code, const char* mark, Login login,
                                Unavailable unavailable, std::function<void(Command&)> run);

template <class Set>
void AddCommandRows(CommandHandlers& table, Set& set, std::span<const CommandRow<Set>> rows) {
  for (const CommandRow<Set>& row : rows) {
    std::function<void(Command&)> run;
    if (row.handler != nullptr) {
      run = [&set, handler = row.handler](Command& command) { (set.*handler)(command); };
    }
    AddCommandEntry(table, row.command, row.help, row.exception_code, row.mark, row.login,
                    row.unavailable, std::move(run));
  }
}

}  // namespace quillbox::ftp
