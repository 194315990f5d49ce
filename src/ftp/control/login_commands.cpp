#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <optional>
#include <string.h>
#include <string>
#include <thread>

#include "ftp/control/ftp_server.h"
#include "ftp/control/xaut.h"

namespace quillbox::ftp {

namespace {

bool IsAnonymousName(const FtpServer& server, const std::string& name) {
  if (!server.allow_anonymous_login_) return false;
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(server.anonymous_accounts_.begin(), server.anonymous_accounts_.end(), lower) !=
         server.anonymous_accounts_.end();
}

}  // namespace

void FtpServer::CommandUSER(Command& command) {
  FtpSession& context = command.Context();
  context.authenticated_ = false;
  if (IsAnonymousName(*this, command.UnparsedParams())) {
    context.user_type_ = UserType::Anonymous;
    context.username_ = command.UnparsedParams();
    command.Reply().SetReply(331, "Anonymous login OK, send e-mail as password.");
    return;
  }
  context.user_type_ = UserType::Normal;
  if (command.UnparsedParams().empty()) {
    command.Reply().SetReply(332, "Need account for login.");
    return;
  }
  context.username_ = command.UnparsedParams();
  command.Reply().SetReply(331, "User name okay, need password.");
}

void FtpServer::CommandPASS(Command& command) {
  command.Context().authenticated_ = false;
  command.Context().password_ = command.UnparsedParams();
  AuthenticateUser(command);
}

void FtpServer::AuthenticateUser(Command& command) {
  FtpSession& context = command.Context();
  // Whatever the outcome, the clear-text password is needed no longer than this check.
  struct PasswordWipe {
    std::string& password;
    ~PasswordWipe() {
      ::explicit_bzero(password.data(), password.size());
      password.clear();
    }
  } wipe{context.password_};
  context.authenticated_ = false;
  if (context.user_type_ == UserType::None) {
    command.Reply().SetReply(503, "Login with USER first.");
    return;
  }
  // Attempts at one name wait their turn across connections; past the bound
  // the password is not even checked, so further connections gain a guesser nothing.
  std::optional<FailedLogins::Attempt> attempt =
      failed_logins_.Begin(OnGetLoginKey ? OnGetLoginKey(context.username_) : context.username_);
  if (!attempt) {
    command.Reply().SetReply(421, "Too many login attempts at this user name; try again later.");
    command.disconnect_ = true;
    return;
  }
  try {
    bool authenticated = false;
    if (OnUserLogin) OnUserLogin(context, context.username_, context.password_, authenticated);
    context.authenticated_ = authenticated;
    if (authenticated) {
      attempt->Succeeded();
      if (context.account_needed_ && OnUserAccount) {
        context.authenticated_ = false;
        command.Reply().SetReply(332, "Need account for login.");
      } else {
        command.Reply().SetReply(230, "User logged in, proceed.");
        context.password_attempts_ = 0;
      }
    } else {
      ++context.password_attempts_;
      DelayRefusal(context, *attempt);
      const uint32_t limit = context.user_security_.password_attempts_;
      if (limit > 0 && context.password_attempts_ >= limit) {
        DisconUser(command);
        return;
      }
      command.Reply().SetReply(530, "Not logged in.");
    }
  } catch (const std::exception& error) {
    context.authenticated_ = false;
    command.Reply().SetReply(503, error.what());
  }
  attempt.reset();
  if (context.authenticated_ && OnAfterUserLogin) OnAfterUserLogin(context);
}

void FtpServer::DelayRefusal(FtpSession& context, FailedLogins::Attempt& attempt) {
  const std::chrono::milliseconds cap(context.user_security_.invalid_pass_delay_);
  if (cap.count() == 0) return;
  const auto until = attempt.Refused(cap);
  // In slices, so that a stop of the server is not held up by a sleeping session.
  while (context.Connected() && !context.Connection().ReadStopped() &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(50), until - std::chrono::steady_clock::now()));
  }
}

void FtpServer::DisconUser(Command& command) {
  command.Reply().SetReply(421, "Service not available, closing control connection.");
  command.disconnect_ = true;
}

void FtpServer::CommandACCT(Command& command) {
  if (!OnUserAccount) {
    command.Reply().SetReply(502, "\"ACCT\" Command not implemented.");
    return;
  }
  FtpSession& context = command.Context();
  bool accepted = false;
  OnUserAccount(context, command.UnparsedParams(), accepted);
  if (accepted) {
    context.account_ = command.UnparsedParams();
    context.authenticated_ = true;
    command.Reply().SetReply(230, "User logged in, proceed.");
  } else {
    command.Reply().SetReply(530, "Not logged in.");
  }
}

void FtpServer::CommandREIN(Command& command) {
  if (!IsAuthenticated(command)) return;
  command.Context().ReInitialize();
  command.Context().SetEncoding(TextEncoding::EightBit);
  command.Reply().SetReply(220, "Service ready for new user.");
}

void FtpServer::CommandXAUT(Command& command) {
  FtpSession& context = command.Context();
  const XautCredentials credentials = DecodeXAUT(command.UnparsedParams(), context.xaut_key_);
  context.username_ = credentials.user_name;
  switch (credentials.password_kind) {
    case XautCredentials::Password::Given:
      context.password_ = credentials.password;
      break;
    case XautCredentials::Password::Empty:
      context.password_.clear();
      break;
    case XautCredentials::Password::Unchanged:
      break;
  }
  context.authenticated_ = false;
  context.user_type_ =
      IsAnonymousName(*this, context.username_) ? UserType::Anonymous : UserType::Normal;
  AuthenticateUser(command);
}

}  // namespace quillbox::ftp
