/*
 * Prepares the data connection that the next transfer will use: PORT and EPRT give a target to
 * connect to, while PASV, SPSV and EPSV open a listener and report its port. A set-up replaces the
 * session's data channel and then gives the new one its target or binds it. The outcome is kept in
 * the session's pasv_, data_port_ and data_port_denied_. EPSV ALL sets epsv_all_, after which the
 * four other commands are refused.
 */
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ftp/control/command_replies.h"
#include "ftp/control/ftp_server.h"
#include "ftp/control/text_util.h"
#include "ftp/data/command_arguments.h"
#include "ftp/data/data_channel.h"
#include "ftp/data/data_commands.h"
#include "net/tcp.h"

namespace quillbox::ftp {

namespace {

// A 32-bit integer field of a command, or the conversion error the client is told.
int32_t StrToInt(const std::string& text) {
  int32_t value = 0;
  // TrimWhite returns a temporary string, so the view on it is valid only within this expression
  // and must not be stored. Empty text, "25x" and numbers beyond 32 bits all end in the exception.
  if (!ParseInteger(std::string_view(TrimWhite(text)), &value)) {
    throw std::runtime_error("'" + TrimWhite(text) + "' is not a valid integer value");
  }
  return value;
}

// DataChannel::Accept gives the same text when a passive peer turns out to have another address;
// keep the two alike.
const char kDataPortDenied[] =
    "Data port can only be used by the same IP address used by the control connection.";
const char kReservedPort[] = "PORT/EPRT Command disabled for reserved port range (1-1024).";

// Refuses a PORT or EPRT: no data port, and transfers answer 425 until a set-up succeeds.
void DenyDataPort(Command& command, int code, const char* text) {
  // A channel from an earlier set-up is not destroyed here; the denied flag is what holds
  // transfers back.
  command.Session().data_port_ = 0;
  command.Session().data_port_denied_ = true;
  command.Reply().SetReply(code, text);
}

const char kIPv6NotSupported[] = "Network protocol not supported, use (1)";

// Makes the session's passive listener on the control connection's local
// address and lets transfers use it; the port it listens on.
uint16_t OpenPassivePort(FtpSession& session, uint16_t port_min, uint16_t port_max) {
  // The old channel is stopped before the new one binds. If BindPassive throws, the new channel
  // stays without a listener and the two flags below keep their values; DataChannel::Accept tries
  // the bind once more when it finds no listener.
  CreateDataChannel(session, true);
  ChannelOf(session)->BindPassive(session.Connection().Local().ip, port_min, port_max);
  session.pasv_ = true;
  session.data_port_denied_ = false;
  return ChannelOf(session)->ListenPort();
}

}  // namespace

void DataCommands::CommandPORT(Command& command) {
  FtpSession& session = command.Session();
  if (session.epsv_all_) {
    command.Reply().SetReply(501, "PORT not allowed after EPSV ALL");
    return;
  }
  if (session.user_security_.block_all_port_transfers_) {
    return DenyDataPort(command, 502, "PORT/EPRT Command disabled.");
  }
  // Cleared before the parameters are parsed, so the session leaves passive mode even when this
  // PORT is then refused.
  session.pasv_ = false;
  std::vector<std::string> fields;
  std::string rest = command.UnparsedParams();
  // Five fields are cut off and the remainder is the sixth: "127,0,0,1,4,210" leaves "210" in
  // rest, and the port is 4*256+210 = 1234. Missing numbers become empty strings and a seventh
  // stays in rest, so StrToInt throws in both cases.
  for (int i = 0; i < 5; ++i) {
    const size_t comma = rest.find(',');
    fields.push_back(rest.substr(0, comma));
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  const std::string address = fields[0] + "." + fields[1] + "." + fields[2] + "." + fields[3];
  const int64_t high = StrToInt(fields[4]);
  const int64_t low = StrToInt(rest);
  // Each half may be any 32-bit number, so the sum is made in 64 bits, where it can't overflow.
  // Only the low 16 bits count: "256,1" gives 65537 and so port 1.
  const auto port = static_cast<uint16_t>(static_cast<uint64_t>(high * 256 + low) & 0xFFFF);
  if (session.user_security_.no_reserved_range_port_ && port >= 1 && port <= 1024) {
    return DenyDataPort(command, 504, kReservedPort);
  }
  // The address is compared as text, without parsing its numbers, so it must be written just as
  // the peer's is.
  if (session.user_security_.require_port_from_same_ip_ &&
      address != session.Connection().Peer().ip) {
    return DenyDataPort(command, 504, kDataPortDenied);
  }
  // Asked even when the same address is not required, since it also refuses the ports the server
  // itself listens on.
  if (!DataChannel::ActiveTargetAllowed(session, address, port)) {
    return DenyDataPort(command, 504, kNotClientsOwnPort);
  }
  // Created only after every check has passed, so a refused PORT leaves the earlier channel
  // undisturbed.
  CreateDataChannel(session, false);
  ChannelOf(session)->SetTarget(address, port);
  session.data_port_ = port;
  session.data_port_denied_ = false;
  ReplyCommandSuccessful(command, 200);
}

void DataCommands::CommandEPRT(Command& command) {
  FtpSession& session = command.Session();
  if (session.epsv_all_) {
    command.Reply().SetReply(501, "EPRT not allowed after EPSV ALL");
    return;
  }
  session.pasv_ = false;
  const std::string& argument = command.UnparsedParams();
  if (argument.empty()) {
    session.data_port_denied_ = true;
    return ReplyWrongArgumentCount(command);
  }
  if (session.user_security_.block_all_port_transfers_) {
    session.data_port_denied_ = true;
    command.Reply().SetReply(502, "PORT/EPRT Command disabled.");
    return;
  }
  const char delimiter = argument.front();
  std::vector<std::string> fields;
  size_t start = 0;
  while (fields.size() < 4) {
    const size_t end = argument.find(delimiter, start);
    fields.push_back(argument.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Pads a short argument with empty fields so that indexes 1 to 3 exist. An empty protocol then
  // counts as -1 and an empty port as 0, and both are refused below.
  fields.resize(4);
  int protocol = -1;
  // The reset matters: for "1x" the parser has already stored 1 when it reports failure.
  if (!ParseInteger(std::string_view(TrimWhite(fields[1])), &protocol)) protocol = -1;
  const std::string address = fields[2];
  // A 32-bit number as the port; a negative one names no port at all.
  int32_t port_value = 0;
  if (!ParseInteger(std::string_view(TrimWhite(fields[3])), &port_value) || port_value < 0) {
    port_value = 0;
  }
  // Stored before the checks, which read it from the session; DenyDataPort sets it back to 0. Only
  // 16 bits are kept, so 65536 becomes 0 and is refused as invalid.
  session.data_port_ = static_cast<uint16_t>(port_value & 0xFFFF);

  if (protocol == 2 && !net::SystemSupportsIPv6()) {
    return DenyDataPort(command, 522, kIPv6NotSupported);
  }
  // The control connection is IPv4 (the listener binds 127.0.0.1 only).
  if (protocol != 1) {
    return DenyDataPort(command, 522, "Network protocol mismatch, use (1)");
  }
  if (session.data_port_ == 0) {
    session.data_port_denied_ = true;
    command.Reply().SetReply(500, "Invalid port number");
    return;
  }
  // Port 0 has been answered above, so unlike in PORT the upper bound is enough.
  if (session.user_security_.no_reserved_range_port_ && session.data_port_ <= 1024) {
    return DenyDataPort(command, 504, kReservedPort);
  }
  if (address.empty()) {
    return DenyDataPort(command, 500, "Invalid IP Address");
  }
  if (session.user_security_.require_port_from_same_ip_ &&
      address != session.Connection().Peer().ip) {
    return DenyDataPort(command, 504, kDataPortDenied);
  }
  if (!DataChannel::ActiveTargetAllowed(session, address, session.data_port_)) {
    return DenyDataPort(command, 504, kNotClientsOwnPort);
  }
  CreateDataChannel(session, false);
  ChannelOf(session)->SetTarget(address, session.data_port_);
  session.data_port_denied_ = false;
  ReplyCommandSuccessful(command, 200);
}

// False means the refusal is already in the reply and the two outputs are untouched. The text
// takes the name from the command's table entry, so each command that comes through here is
// refused under its own name.
bool DataCommands::InternalPASV(Command& command, std::string* address, uint16_t* port) {
  FtpSession& session = command.Session();
  if (session.epsv_all_) {
    command.Reply().SetReply(501, command.Handler().command_ + " not allowed after EPSV ALL");
    return false;
  }
  *address = session.Connection().Local().ip;
  *port = OpenPassivePort(session, options_.pasv_bound_port_min_, options_.pasv_bound_port_max_);
  return true;
}

void DataCommands::CommandPASV(Command& command) {
  std::string address;
  uint16_t port = 0;
  if (!InternalPASV(command, &address, &port)) return;
  for (char& c : address) {
    if (c == '.') c = ',';
  }
  // The port is sent as two numbers, high byte first: 50000 becomes 195,80, as 195*256+80 = 50000.
  command.Reply().SetReply(227, "Entering Passive Mode (" + address + "," +
                                    std::to_string(port / 256) + "," + std::to_string(port % 256) +
                                    ").");
}

void DataCommands::CommandSPSV(Command& command) {
  std::string address;
  uint16_t port = 0;
  if (!InternalPASV(command, &address, &port)) return;
  command.Reply().SetReply(227, std::to_string(port));
}

// Opens the port without InternalPASV, whose EPSV ALL refusal must not apply to EPSV itself. No
// argument or protocol 1 goes on to the listener; the other cases reply and return before a
// channel is touched.
void DataCommands::CommandEPSV(Command& command) {
  FtpSession& session = command.Session();
  const std::string argument = TrimWhite(command.UnparsedParams());
  if (!argument.empty()) {
    int protocol = 0;
    if (ParseInteger(std::string_view(argument), &protocol)) {
      if (protocol == 2) {
        command.Reply().SetReply(522, net::SystemSupportsIPv6()
                                          ? "Network protocol mismatch, use (1)"
                                          : kIPv6NotSupported);
        return;
      }
      if (protocol != 1) {
        command.Reply().SetReply(522, "Protocol not supported, use (1)");
        return;
      }
    } else if (Upper(command.UnparsedParams()) == "ALL") {
      // Only sets the flag: no listener is opened, and the client still has to send a plain EPSV
      // to get a port.
      session.epsv_all_ = true;
      command.Reply().SetReply(200, " EPSV ALL sent, now only accepting EPSV connections");
      return;
    } else {
      command.Reply().SetReply(522, std::string("Network protocol not supported, use ") +
                                        (net::SystemSupportsIPv6() ? "(1,2)" : "(1)"));
      return;
    }
  }
  const uint16_t port =
      OpenPassivePort(session, options_.pasv_bound_port_min_, options_.pasv_bound_port_max_);
  command.Reply().SetReply(229,
                           "Entering Extended Passive Mode (|||" + std::to_string(port) + "|)");
}

}  // namespace quillbox::ftp
