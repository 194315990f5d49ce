#pragma once

#include <memory>

#include "ftp/control/ftp_events.h"
#include "ftp/control/ftp_server.h"

namespace quillbox::ftp {

// A server with every command set of this engine: login and information,
// data ports, transfers and files, and listings. `events` must outlive it.
std::unique_ptr<FtpServer> MakeFtpServer(FtpServerOptions options, FtpEvents& events);

}  // namespace quillbox::ftp
