#pragma once

#include <cstdint>
#include <string>

#include "ftp/control/command.h"
#include "ftp/control/command_set.h"
#include "ftp/data/data_transfer.h"

namespace quillbox::ftp {

class FtpEvents;
class FtpServer;
class FtpSession;
struct FtpServerOptions;

// The data-port, transfer and file commands: PORT and PASV and their
// relatives, the transfer settings, RETR and STOR and their relatives, and
// the commands that change or describe files and directories.
class DataCommands : public CommandSet {
 public:
  explicit DataCommands(FtpServer& server);

  void Register(CommandTables& tables) override;
  void AddFeatures(const FtpSession& session, Features& features) const override;

  // For the listing commands, which send their lines as a transfer too.
  // The 425 refusal of a transfer when no data port is set up or it was denied;
  // true when the transfer may go ahead.
  static bool RequireDataConnection(Command& command);
  // Hands the payload to the data channel, sends the preliminary reply, runs
  // the transfer and then the command lines that arrived meanwhile.
  void StartTransfer(Command& command, TransferPayload payload, int preliminary_code,
                     const std::string& preliminary_text);

 private:
  void AddMainCommands(CommandHandlers& table);
  void CommandCWD(Command& command);
  void CommandCDUP(Command& command);
  void CommandPWD(Command& command);
  void CommandMKD(Command& command);
  void CommandRMD(Command& command);
  void CommandDELE(Command& command);
  void CommandRNFR(Command& command);
  void CommandRNTO(Command& command);
  void CommandSIZE(Command& command);
  void CommandMDTM(Command& command);
  void CommandMFMT(Command& command);
  void CommandSiteUTIME(Command& command);
  void CommandSiteCHMOD(Command& command);
  void CommandPORT(Command& command);
  void CommandEPRT(Command& command);
  void CommandPASV(Command& command);
  void CommandSPSV(Command& command);
  void CommandEPSV(Command& command);
  bool InternalPASV(Command& command, std::string* address, uint16_t* port);
  void CommandRETR(Command& command);
  void CommandSSAP(Command& command);
  void CommandREST(Command& command);
  void CommandALLO(Command& command);
  void CommandABOR(Command& command);
  void CommandTYPE(Command& command);
  void CommandMODE(Command& command);
  void CommandSTRU(Command& command);
  void CommandOptsModeZ(Command& command);

  FtpServer& server_;
  const FtpServerOptions& options_;
  FtpEvents& events_;
};

}  // namespace quillbox::ftp
