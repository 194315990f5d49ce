#include <algorithm>
#include <cctype>
#include <exception>
#include <strings.h>

#include "ftp/control/server.h"

namespace quillbox::ftp {

namespace {

// XAUT's fixed values: the two base characters of a scrambled byte's halves,
// the value that method 2 mixes in, and the marker that ends the password.
constexpr char kXAUTHighBase = 'A';
constexpr char kXAUTLowBase = 'a';
constexpr uint32_t kXAUTMethod2Value = 0xC3A5E17Bu;
constexpr std::string_view kXAUTMarker = "QBX-END";

void MixKey(std::string& bytes, uint32_t key) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(bytes[i] ^ static_cast<char>((key >> (8 * (i % 4))) & 0xFF));
  }
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && ::strncasecmp(text.data() + text.size() - suffix.size(),
                                                       suffix.data(), suffix.size()) == 0;
}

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
  const std::string& params = command.UnparsedParams();
  const size_t blank = params.find(' ');
  const std::string method_text = params.substr(0, blank);
  const std::string scrambled = blank == std::string::npos ? "" : params.substr(blank + 1);
  int method = 0;
  try {
    method = std::stoi(method_text);
  } catch (const std::exception&) {
    method = 0;
  }

  std::string bytes;
  bytes.reserve(scrambled.size() / 2);
  for (size_t i = 0; i + 1 < scrambled.size(); i += 2) {
    const int high = (scrambled[i] - kXAUTHighBase) & 0x0F;
    const int low = (scrambled[i + 1] - kXAUTLowBase) & 0x0F;
    bytes += static_cast<char>((high << 4) | low);
  }
  MixKey(bytes, context.FXAUTKey);
  if (method == 2) MixKey(bytes, kXAUTMethod2Value);

  const std::string text = DecodeText(bytes, context.Encoding());
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos && colon > 0) {
    context.FUsername = text.substr(0, colon);
    const std::string rest = text.substr(colon + 1, 255);
    if (EndsWithNoCase(rest, kXAUTMarker)) {
      context.FPassword = rest.substr(0, rest.size() - kXAUTMarker.size());
    }
  } else {
    context.FUsername = text;
    context.FPassword.clear();
  }
  context.FAuthenticated = false;
  context.FUserType = IsAnonymousName(*this, context.FUsername) ? utAnonymousUser : utNormalUser;
  AuthenticateUser(command);
}

}  // namespace quillbox::ftp
