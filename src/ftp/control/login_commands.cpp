/*
 * Handles login and logout on a control connection. USER only records who is asking; PASS and XAUT
 * store a password and end in AuthenticateUser(), which has it checked, counts failures and delays
 * refusals. The user type, name and login flag stay in the session between commands, and the flag
 * is cleared ahead of the check, so a failed one leaves the client logged out. Attempts are also
 * tracked by name in failed_logins_, across connections.
 */
#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <optional>
#include <string.h>
#include <string>
#include <thread>

#include "ftp/control/command_replies.h"
#include "ftp/control/control_commands.h"
#include "ftp/control/ftp_server.h"
#include "ftp/control/xaut.h"

namespace quillbox::ftp {

bool ControlCommands::IsAnonymousName(const std::string& name) const {
  const FtpServerOptions& options = server_.Options();
  if (!options.allow_anonymous_login_) return false;
  // Only the given name is lowered, so an entry of anonymous_accounts_ has to be in lower case to
  // match.
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(options.anonymous_accounts_.begin(), options.anonymous_accounts_.end(), lower) !=
         options.anonymous_accounts_.end();
}

void ControlCommands::CommandUSER(Command& command) {
  FtpSession& session = command.Session();
  // A new USER ends the current login at once, before any password is seen. The flag must be read
  // before it is cleared, as it tells whether the activity still names a user.
  if (session.authenticated_) session.Activity().SetUser({});
  session.authenticated_ = false;
  if (IsAnonymousName(command.UnparsedParams())) {
    session.user_type_ = UserType::Anonymous;
    session.username_ = command.UnparsedParams();
    command.Reply().SetReply(331, "Anonymous login OK, send e-mail as password.");
    return;
  }
  session.user_type_ = UserType::Normal;
  if (command.UnparsedParams().empty()) {
    command.Reply().SetReply(332, "Need account for login.");
    return;
  }
  session.username_ = command.UnparsedParams();
  command.Reply().SetReply(331, "User name okay, need password.");
}

void ControlCommands::CommandPASS(Command& command) {
  command.Session().authenticated_ = false;
  command.Session().password_ = command.UnparsedParams();
  AuthenticateUser(command);
}

void ControlCommands::AuthenticateUser(Command& command) {
  FtpSession& session = command.Session();
  // Whatever the outcome, the clear-text password is needed no longer than this check.
  struct PasswordWipe {
    // A reference, so that the session's own string is overwritten, on every way out of the
    // function from here on.
    std::string& password;
    ~PasswordWipe() {
      ::explicit_bzero(password.data(), password.size());
      password.clear();
    }
  } wipe{session.password_};
  session.authenticated_ = false;
  if (session.user_type_ == UserType::None) {
    command.Reply().SetReply(503, "Login with USER first.");
    return;
  }
  // Attempts at one name wait their turn across connections; past the bound
  // the password is not even checked, so further connections gain a guesser nothing.
  std::optional<FailedLogins::Attempt> attempt =
      failed_logins_.Begin(server_.Events().LoginKey(session.username_));
  if (!attempt) {
    command.Reply().SetReply(421, "Too many login attempts at this user name; try again later.");
    command.disconnect_ = true;
    return;
  }
  try {
    const bool authenticated =
        server_.Events().CheckLogin(session, session.username_, session.password_);
    session.authenticated_ = authenticated;
    if (authenticated) {
      attempt->Succeeded();
      session.Activity().SetUser(session.username_);
      command.Reply().SetReply(230, "User logged in, proceed.");
      // USER and REIN leave this count alone, so changing the name brings a client no fresh tries.
      session.password_attempts_ = 0;
    } else {
      ++session.password_attempts_;
      // Comes before the limit is looked at, so the last refusal is delayed like those before it.
      // The attempt is still held meanwhile, which keeps other attempts at this name waiting.
      DelayRefusal(session, *attempt);
      const uint32_t limit = session.user_security_.password_attempts_;
      // With the default of 3, the third wrong password without a login in between ends the
      // connection; 0 means no limit.
      if (limit > 0 && session.password_attempts_ >= limit) {
        DisconUser(command);
        return;
      }
      command.Reply().SetReply(530, "Not logged in.");
    }
  } catch (const std::exception& error) {
    // The flag may already be set when something after it throws.
    session.authenticated_ = false;
    command.Reply().SetReply(503, error.what());
  }
  // Ends the turn at this name before LoggedIn() runs, so that other connections do not wait for
  // that work. LoggedIn() is outside the try: what it throws goes to the caller and does not
  // become a 503.
  attempt.reset();
  if (session.authenticated_) server_.Events().LoggedIn(session);
}

void ControlCommands::DelayRefusal(FtpSession& session, FailedLogins::Attempt& attempt) {
  const std::chrono::milliseconds cap(session.user_security_.invalid_pass_delay_);
  // Zero turns the delay off, and Refused() is then not called either.
  if (cap.count() == 0) return;
  const auto until = attempt.Refused(cap);
  // In slices, so that a stop of the server is not held up by a sleeping session.
  while (session.Connected() && !session.Connection().ReadStopped() &&
         std::chrono::steady_clock::now() < until) {
    // With 120 ms to go this sleeps 50, 50 and about 20 ms. The time can run out between the
    // loop's test and this line; the duration is then negative and sleep_for returns at once.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
  }
}

void ControlCommands::DisconUser(Command& command) {
  command.Reply().SetReply(421, "Service not available, closing control connection.");
  command.disconnect_ = true;
}

// No account is ever needed here: ACCT is known but not served.
void ControlCommands::CommandACCT(Command& command) {
  command.Reply().SetReply(502, "\"ACCT\" Command not implemented.");
}

void ControlCommands::CommandREIN(Command& command) {
  if (!IsAuthenticated(command)) return;
  command.Session().ReInitialize();
  // ReInitialize() touches neither the activity nor the encoding, so both are reset here.
  command.Session().Activity().SetUser({});
  command.Session().SetEncoding(TextEncoding::EightBit);
  command.Reply().SetReply(220, "Service ready for new user.");
}

void ControlCommands::CommandXAUT(Command& command) {
  FtpSession& session = command.Session();
  const XautCredentials credentials = DecodeXAUT(command.UnparsedParams(), session.xaut_key_);
  session.username_ = credentials.user_name;
  switch (credentials.password_kind) {
    case XautCredentials::Password::Given:
      session.password_ = credentials.password;
      break;
    case XautCredentials::Password::Empty:
      session.password_.clear();
      break;
    case XautCredentials::Password::Unchanged:
      break;
  }
  session.authenticated_ = false;
  // XAUT brings name and password in one command, with no USER before it, so the user type is set
  // here; left at None, it would make AuthenticateUser() answer 503.
  session.user_type_ = IsAnonymousName(session.username_) ? UserType::Anonymous : UserType::Normal;
  AuthenticateUser(command);
}

}  // namespace quillbox::ftp
