#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ftp/control/command.h"
#include "ftp/control/command_set.h"
#include "ftp/control/ftp_events.h"

namespace quillbox::ftp {

class DataCommands;
class FtpServer;
class FtpSession;

// The listing commands: LIST, NLST, MLSD and MLST, STAT and OPTS MLST. The
// listings of a directory go out as transfers of the data commands.
class ListingCommands : public CommandSet {
 public:
  ListingCommands(FtpServer& server, DataCommands& data);

  void Register(CommandTables& tables) override;
  void AddFeatures(const FtpSession& session, Features& features) const override;

 private:
  void CommandLIST(Command& command);
  void CommandMLSD(Command& command);
  void CommandMLST(Command& command);
  void CommandSTAT(Command& command);
  void CommandOptsMLST(Command& command);
  // The listing's lines: MLSx facts for MLSD and MLST (what is not Matching),
  // else LIST's long form when `details`, or NLST's names. `given_path` is the path as the client
  // wrote it: the name form prints entries that a file name or pattern
  // selected under its directory part.
  void ListDirectory(FtpSession& session, std::string path, std::vector<std::string>& lines,
                     bool details, FtpEvents::Listing what, const std::string& switches,
                     std::string_view given_path = {});

  FtpServer& server_;
  DataCommands& data_;
};

}  // namespace quillbox::ftp
