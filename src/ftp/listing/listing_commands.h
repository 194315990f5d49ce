#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ftp/control/command.h"
#include "ftp/control/command_set.h"
#include "ftp/control/ftp_events.h"
#include "ftp/listing/list_output.h"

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
  // The entries the program lists for `path`, with the switches and the
  // settings of their lines. `given_path` is the path as the client wrote it:
  // the name form prints entries that a file name or pattern selected under
  // its directory part.
  ListOutput ListDirectory(FtpSession& session, std::string path, FtpEvents::Listing what,
                           const std::string& switches, std::string_view given_path = {});

  FtpServer& server_;
  DataCommands& data_;
};

}  // namespace quillbox::ftp
