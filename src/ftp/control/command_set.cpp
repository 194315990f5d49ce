/*
 * Builds one entry of a command table from its parts and puts the login and availability checks in
 * front of its handler. The Login value sets the order of those checks. Availability is settled
 * when the entry is built: one marked other than Serve never reaches `run`.
 */
#include "ftp/control/command_set.h"

#include <utility>

#include "ftp/control/command_replies.h"
#include "ftp/control/ftp_session.h"
#include "ftp/control/reply.h"

namespace quillbox::ftp {

CommandHandler& AddCommandEntry(CommandHandlers& table, const char* command, const char* help,
                                int exception_code, const char* mark, Login login,
                                Unavailable unavailable, std::function<void(Command&)> run) {
  CommandHandler& entry = table.Add();
  entry.command_ = command;
  if (*help != '\0') entry.description_ = SplitLines(help);
  entry.help_super_script_ = mark;
  // With 0 the reply keeps no code, and CommandHandlers::Run falls back to the table's exception
  // reply.
  if (exception_code != 0) entry.exception_reply_.SetNumericCode(exception_code);
  if (unavailable != Unavailable::Serve) entry.offered_ = [] { return false; };
  // An entry never offered still answers behind its checks.
  if (!run && unavailable == Unavailable::Serve) return entry;
  entry.OnCommand = [run = std::move(run), login, unavailable](Command& command) {
    // A failed check has already filled in or sent its reply, so a plain return ends the command.
    if (login == Login::First && !IsAuthenticated(command)) return;
    if (login == Login::FirstAs550 && !command.Session().authenticated_) {
      command.Reply().SetReply(550, "Requested file action not taken.");
      return;
    }
    if (unavailable == Unavailable::SyntaxError) return ReplySyntaxError(command);
    if (unavailable == Unavailable::NotImplemented) return ReplyNotImplemented(command);
    if (login == Login::AfterAvailability && !IsAuthenticated(command)) return;
    if (run) run(command);
  };
  return entry;
}

}  // namespace quillbox::ftp
