/*
 * Assembles an FTP server by creating the data and listing command sets around it and handing both
 * over.
 */
#include "ftp/listing/ftp_engine.h"

#include <utility>

#include "ftp/data/data_commands.h"
#include "ftp/listing/listing_commands.h"

namespace quillbox::ftp {

std::unique_ptr<FtpServer> MakeFtpServer(FtpServerOptions options, FtpEvents& events) {
  auto server = std::make_unique<FtpServer>(std::move(options), events);
  auto data = std::make_unique<DataCommands>(*server);
  // Must come before `data` is moved from below, since `*data` needs the pointer still set.
  auto listing = std::make_unique<ListingCommands>(*server, *data);
  server->AddCommandSet(std::move(data));
  server->AddCommandSet(std::move(listing));
  return server;
}

}  // namespace quillbox::ftp
