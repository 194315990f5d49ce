#include <algorithm>
#include <cctype>
#include <exception>

#include "ftp/control/server.h"
#include "ftp/control/xaut.h"

namespace quillbox::ftp {

namespace {

bool IsAnonymousName(const TIdFTPServer& server, const std::string& name) {
  if (!server.AllowAnonymousLogin) return false;
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(server.AnonymousAccounts.begin(), server.AnonymousAccounts.end(), lower) !=
         server.AnonymousAccounts.end();
}

}  // namespace

void TIdFTPServer::CommandUSER(TIdCommand& command) {
  TIdFTPServerContext& context = command.Context();
  context.FAuthenticated = false;
  if (IsAnonymousName(*this, command.UnparsedParams())) {
    context.FUserType = utAnonymousUser;
    context.FUsername = command.UnparsedParams();
    command.Reply().SetReply(331, "Anonymous login OK, send e-mail as password.");
    return;
  }
  context.FUserType = utNormalUser;
  if (command.UnparsedParams().empty()) {
    command.Reply().SetReply(332, "Need account for login.");
    return;
  }
  context.FUsername = command.UnparsedParams();
  command.Reply().SetReply(331, "User name okay, need password.");
}

void TIdFTPServer::CommandPASS(TIdCommand& command) {
  command.Context().FAuthenticated = false;
  command.Context().FPassword = command.UnparsedParams();
  AuthenticateUser(command);
}

void TIdFTPServer::AuthenticateUser(TIdCommand& command) {
  TIdFTPServerContext& context = command.Context();
  context.FAuthenticated = false;
  if (context.FUserType == utNone) {
    command.Reply().SetReply(503, "Login with USER first.");
    return;
  }
  try {
    bool authenticated = false;
    if (OnUserLogin) OnUserLogin(context, context.FUsername, context.FPassword, authenticated);
    context.FAuthenticated = authenticated;
    if (authenticated) {
      if (context.FAccountNeeded && OnUserAccount) {
        context.FAuthenticated = false;
        command.Reply().SetReply(332, "Need account for login.");
      } else {
        command.Reply().SetReply(230, "User logged in, proceed.");
        context.FPasswordAttempts = 0;
      }
    } else {
      context.FPassword.clear();
      ++context.FPasswordAttempts;
      const uint32_t limit = context.FUserSecurity.PasswordAttempts;
      if (limit > 0 && context.FPasswordAttempts >= limit) {
        DisconUser(command);
        return;
      }
      command.Reply().SetReply(530, "Not logged in.");
    }
  } catch (const std::exception& error) {
    context.FAuthenticated = false;
    command.Reply().SetReply(503, error.what());
  }
  if (context.FAuthenticated && OnAfterUserLogin) OnAfterUserLogin(context);
}

void TIdFTPServer::DisconUser(TIdCommand& command) {
  command.Reply().SetReply(421, "Service not available, closing control connection.");
  command.Disconnect = true;
}

void TIdFTPServer::CommandACCT(TIdCommand& command) {
  if (!OnUserAccount) {
    command.Reply().SetReply(502, "\"ACCT\" Command not implemented.");
    return;
  }
  TIdFTPServerContext& context = command.Context();
  bool accepted = false;
  OnUserAccount(context, command.UnparsedParams(), accepted);
  if (accepted) {
    context.FAccount = command.UnparsedParams();
    context.FAuthenticated = true;
    command.Reply().SetReply(230, "User logged in, proceed.");
  } else {
    command.Reply().SetReply(530, "Not logged in.");
  }
}

void TIdFTPServer::CommandREIN(TIdCommand& command) {
  if (!IsAuthenticated(command)) return;
  command.Context().ReInitialize();
  command.Context().SetEncoding(TextEncoding::k8Bit);
  command.Reply().SetReply(220, "Service ready for new user.");
}

void TIdFTPServer::CommandXAUT(TIdCommand& command) {
  TIdFTPServerContext& context = command.Context();
  const TXAUTCredentials credentials = DecodeXAUT(command.UnparsedParams(), context.FXAUTKey);
  context.FUsername = DecodeText(credentials.user_name, context.Encoding());
  switch (credentials.password_kind) {
    case TXAUTCredentials::Password::kGiven:
      context.FPassword = DecodeText(credentials.password, context.Encoding());
      break;
    case TXAUTCredentials::Password::kEmpty:
      context.FPassword.clear();
      break;
    case TXAUTCredentials::Password::kUnchanged:
      break;
  }
  context.FAuthenticated = false;
  context.FUserType = IsAnonymousName(*this, context.FUsername) ? utAnonymousUser : utNormalUser;
  AuthenticateUser(command);
}

}  // namespace quillbox::ftp
