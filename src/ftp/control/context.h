#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ftp/control/line_reader.h"
#include "ftp/control/reply.h"
#include "ftp/control/text_encoding.h"
#include "net/tcp.h"

namespace quillbox::ftp {

class TIdFTPServer;
class TIdDataChannel;

enum TIdFTPUserType { utNone, utAnonymousUser, utNormalUser };
enum TIdFTPTransferType { ftASCII, ftBinary };
enum TIdFTPTransferMode { dmStream, dmDeflate };
enum TIdFTPDataStructure { dsFile, dsRecord, dsPage };
enum TIdFTPDataProtection { dpClear, dpPrivate };

// The facts that MLST and MLSD can print, as bits of a set.
enum TIdMLSDAttr : uint32_t {
  ItemSize = 1u << 0,
  ItemType = 1u << 1,
  ItemPerm = 1u << 2,
  ItemCreateDate = 1u << 3,
  ItemModDate = 1u << 4,
  ItemUnixMode = 1u << 5,
  ItemUnixOwner = 1u << 6,
  ItemUnixGroup = 1u << 7,
  ItemUniqueID = 1u << 8,
  ItemLastAccessTime = 1u << 9,
  ItemWinAttribs = 1u << 10,
  ItemWin32DT = 1u << 11,
  ItemWin32DL = 1u << 12,
};
using TIdMLSDAttrs = uint32_t;

struct TIdFTPSecurityOptions {
  uint32_t PasswordAttempts = 3;
  uint32_t InvalidPassDelay = 3000;
  bool RequirePASVFromSameIP = true;
  bool RequirePORTFromSameIP = true;
  bool NoReservedRangePORT = true;
  bool BlockAllPORTTransfers = false;
  bool DisableSYSTCommand = false;
  bool DisableSTATCommand = false;
  bool PermitCCC = false;
};

// Login fields of a connection's record.
class TIdFTPServerContextBase {
 public:
  TIdFTPUserType FUserType = utNone;
  bool FAuthenticated = false;
  int32_t FALLOSize = 0;
  std::string FCurrentDir = "/";
  std::string FHomeDir;
  std::string FHost;
  std::string FUsername;
  std::string FPassword;
  std::string FAccount;
  bool FAccountNeeded = false;
  std::string FRNFR;
  bool FNLSTUTF8 = false;
};

// Everything the server remembers about one control connection. Owned by the
// connection and touched only by its thread, except Disconnect(), which a stop
// calls from another thread.
class TIdFTPServerContext : public TIdFTPServerContextBase {
 public:
  TIdFTPServerContext(TIdFTPServer& server, std::unique_ptr<net::TcpConnection> connection);
  ~TIdFTPServerContext();

  // The REIN reset: login, directories, type, structure, data port, passive mode.
  void ReInitialize();

  net::TcpConnection& Connection() noexcept { return *connection_; }
  TIdFTPServer& Server() noexcept { return *FServer; }
  bool Connected() const noexcept { return connection_->Connected(); }
  void Disconnect() noexcept { connection_->Disconnect(); }

  TextEncoding Encoding() const noexcept { return encoding_; }
  void SetEncoding(TextEncoding encoding) noexcept { encoding_ = encoding; }

  // Encodes the formatted reply with the connection's encoding and writes it in one write.
  void WriteReply(const TIdReplyRFC& reply);
  // Writes internal text, encoded, in one write.
  void WriteText(std::string_view text);

  // The data channel. Replacing or destroying it takes FDataChannelLock so
  // that a stop on another thread can shut it down safely.
  void CreateDataChannel(bool pasv);
  // Stops the channel (closing its connection) and destroys it unless a
  // transfer is running on it; that transfer then releases it.
  void KillDataChannel();
  // Destroys the channel whatever its state (the end of a transfer).
  void ReleaseDataChannel();
  // Any thread: wakes whatever blocks on the data channel.
  void ShutdownDataChannel() noexcept;

  enum class TReadResult { kLine, kPending, kClosed };
  // Reads the next command line. Blocking, it waits for a whole line;
  // otherwise it takes only the bytes already there and answers kPending when
  // the line is not complete yet (what was read is kept for the next call).
  // kClosed: the connection closed between lines; a close in the middle of a
  // line throws. A line over the length bound comes back as *too_long = true
  // with an empty line.
  TReadResult ReadCommandLine(std::string* line, bool* too_long, bool blocking = true);

  uint32_t FXAUTKey = 0;
  int64_t FRESTPos = 0;  // 64-bit: a restart can lie beyond 2 GiB
  std::unique_ptr<TIdDataChannel> FDataChannel;
  std::string FAuthMechanism;
  bool FCCC = false;
  TIdFTPTransferType FDataType = ftASCII;
  TIdFTPTransferMode FDataMode = dmStream;
  uint16_t FDataPort = 0;
  uint32_t FDataProtBufSize = 0;
  TIdFTPDataStructure FDataStruct = dsFile;
  uint32_t FPasswordAttempts = 0;
  bool FPASV = false;
  bool FEPSVAll = false;
  bool FDataPortDenied = false;
  TIdFTPDataProtection FDataProtection = dpClear;
  bool FDataPBSZCalled = false;
  TIdMLSDAttrs FMLSOpts = ItemType | ItemModDate | ItemSize;
  bool FSSCNOn = false;
  TIdFTPServer* FServer;
  TIdFTPSecurityOptions FUserSecurity;
  int32_t FUMask = 22;
  bool FMSDOSMode = false;
  int32_t FZLibCompressionLevel = 7;
  int32_t FZLibWindowBits = 15;
  int32_t FZLibMemLevel = 8;
  int32_t FZLibStratagy = 0;

 private:
  std::mutex data_channel_lock_;  // guards the FDataChannel pointer against a stop
  std::unique_ptr<net::TcpConnection> connection_;
  TextEncoding encoding_ = TextEncoding::k8Bit;
  TTelnetLineReader reader_;
};

}  // namespace quillbox::ftp
