#include <algorithm>
#include <cstdio>
#include <strings.h>

#include "ftp/control/ftp_server.h"
#include "ftp/control/text_util.h"

namespace quillbox::ftp {

namespace {

struct FactName {
  MlsFact fact;
  const char* word;
};

// In the order OPTS MLST reports them.
constexpr FactName kFacts[] = {
    {MlsFact::Size, "size"},
    {MlsFact::Type, "type"},
    {MlsFact::Perm, "perm"},
    {MlsFact::CreateDate, "create"},
    {MlsFact::ModDate, "modify"},
    {MlsFact::UnixMode, "UNIX.mode"},
    {MlsFact::UnixOwner, "UNIX.owner"},
    {MlsFact::UnixGroup, "UNIX.group"},
    {MlsFact::UniqueID, "unique"},
    {MlsFact::LastAccessTime, "windows.lastaccesstime"},
    {MlsFact::WinAttribs, "win32.ea"},
    {MlsFact::Win32DT, "Win32.dt"},
    {MlsFact::Win32DL, "Win32.dl"},
};

}  // namespace

std::string FtpServer::HelpText(const std::vector<std::string>& names) {
  // Columns of ten; a name as wide as that still gets a blank, or it would
  // read as one word with the next (GETUSERRIGHT did).
  constexpr size_t kColumn = 10;
  auto cell = [](const std::string& name) {
    std::string text = name;
    text.append(name.size() < kColumn ? kColumn - name.size() : 1, ' ');
    return text;
  };
  std::string out;
  const size_t n = names.size();
  if (n < 6) {
    out = "    ";
    for (const std::string& name : names) out += cell(name);
    return out + "\r";
  }
  const size_t rows = n / 6;
  const size_t extra = n % 6;
  for (size_t i = 0; i < rows; ++i) {
    out += "    ";
    for (size_t column = 0; column < 6; ++column) out += cell(names[i + column * rows]);
    if (i < extra) out += cell(names[i + 6 * rows]);
    out += "\r";
  }
  return out;
}

void FtpServer::CommandHELP(Command& command) {
  if (!command.Params().empty()) {
    const std::string& wanted = command.Params().front();
    const CommandHandler* entry = command_handlers_.Find(wanted);
    if (entry != nullptr && entry->help_visible_ && entry->IsOffered()) {
      command.Reply().SetNumericCode(214);
      command.Reply().Text() = entry->description_;
    } else {
      command.Reply().SetReply(502, "Unknown command " + Upper(wanted) + ".");
    }
    return;
  }
  std::vector<std::string> names;
  for (const auto& entry : command_handlers_.Items()) {
    if (entry->help_visible_ && entry->IsOffered()) {
      names.push_back(entry->command_ + entry->help_super_script_);
    }
  }
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
  });
  command.Reply().SetReply(
      214, "The following commands are recognized (* => unimplemented, + => extension).\r\n" +
               HelpText(names) + "\r\n");
}

void FtpServer::CommandSYST(Command& command) {
  if (command.Session().user_security_.disable_syst_command_) return ReplyNotImplemented(command);
  if (!IsAuthenticated(command)) return;
  const char* system = dir_format_ == DirFormat::DOS ? "Windows_NT" : "UNIX Type: L8";
  command.Reply().SetReply(215, system);
}

void FtpServer::CommandFEAT(Command& command) {
  const FtpSession& session = command.Session();
  const bool listing = static_cast<bool>(OnListDirectory);
  const bool switches = dir_format_ == DirFormat::Unix || dir_format_ == DirFormat::OSDependent ||
                        (dir_format_ == DirFormat::DOS && !session.msdos_mode_);
  std::vector<std::string> lines{"Extensions supported:"};
  auto add_if = [&lines](bool condition, std::string line) {
    if (condition) lines.push_back(std::move(line));
  };
  add_if(IsTLSSupported(), "AUTH TLS;AUTH TLS-C;SSL;TLS-P;");
  add_if(static_cast<bool>(OnAvailDiskSpace), "AVBL");
  add_if(IsTLSSupported(), "CCC");
  add_if(static_cast<bool>(OnClientID), "CLNT");
  add_if(static_cast<bool>(OnCombineFiles), "COMB target;source_list");
  add_if(IsTLSSupported(), "CPSV");
  add_if(static_cast<bool>(OnCompleteDirSize), "DSIZ");
  lines.push_back("EPRT");
  lines.push_back("EPSV");
  add_if(static_cast<bool>(OnHostCheck), "HOST domain");
  add_if(listing, switches ? "LIST -laT" : "LIST -l");
  add_if(static_cast<bool>(OnGetFileDate), "MDTM");
  add_if(static_cast<bool>(OnSetCreationTime), "MFCT");
  std::string mff_facts;
  if (OnSetCreationTime) mff_facts += "Create;";
  add_if(!mff_facts.empty(), "MFF " + mff_facts);
  add_if(static_cast<bool>(OnSetModifiedTime), "MFMT");
  add_if(listing, "MLSD");
  if (listing) {
    std::string mlst = "MLST ";
    auto fact = [&](MlsFact bit, const char* name) {
      mlst += name;
      mlst += (session.mls_opts_ & bit) ? "*;" : ";";
    };
    fact(MlsFact::Size, "size");
    fact(MlsFact::Type, "Type");
    if (mlsd_facts_ & MlsFact::Perm) fact(MlsFact::Perm, "Perm");
    if (mlsd_facts_ & MlsFact::CreateDate) fact(MlsFact::CreateDate, "Create");
    fact(MlsFact::ModDate, "Modify");
    for (const FactName& extra : kFacts) {
      const MlsFacts early =
          MlsFact::Size | MlsFact::Type | MlsFact::Perm | MlsFact::CreateDate | MlsFact::ModDate;
      if (!(early & extra.fact) && (mlsd_facts_ & extra.fact)) fact(extra.fact, extra.word);
    }
    mlst.pop_back();
    lines.push_back(mlst);
  }
  const bool mode_z = has_compressor_ && offer_mode_z_;
  add_if(mode_z, "MODE Z");
  lines.push_back(std::string("OPTS ") + (listing ? "MLST;" : "") + (mode_z ? "MODE;" : "") +
                  "UTF8");
  add_if(IsTLSSupported(), "PBSZ");
  add_if(IsTLSSupported(), "PROT");
  lines.push_back("REST STREAM");
  add_if(static_cast<bool>(OnRemoveDirectoryAll), "RMDA directoryname");
  std::string site = "SITE ZONE";
  if (OnSetATTRIB) site += ";ATTRIB";
  if (OnSiteCHMOD) site += ";CHMOD";
  if (OnSiteCHOWN) site += ";CHOWN";
  if (OnSiteCHGRP) site += ";CHGRP";
  if (OnSiteUMASK) site += ";UMASK";
  if (OnSiteUTIME || OnSetModifiedTime) site += ";UTIME";
  lines.push_back(site);
  add_if(static_cast<bool>(OnGetFileSize), "SIZE");
  lines.push_back("SPSV");
  add_if(IsTLSSupported(), "SSCN");
  add_if(listing, switches ? "STAT -laT" : "STAT -l");
  lines.push_back("TVFS");
  lines.push_back("UTF8");
  if (OnCRCFile) {
    for (const char* hash : {"XCRC", "XMD5", "XSHA1", "XSHA256", "XSHA512"}) {
      lines.push_back(std::string(hash) + " \"filename\" SP EP");
    }
  }
  std::string rfc = "RFC 959 2389 ";
  if (session.user_security_.invalid_pass_delay_ != 0) rfc += "2577 ";
  rfc += "3659 ";
  if (IsTLSSupported()) rfc += "4217 ";
  lines.push_back(Trim(rfc));
  lines.push_back("End of extentions.");

  command.Reply().SetNumericCode(211);
  command.Reply().Text() = std::move(lines);
}

void FtpServer::CommandOPTS(Command& command) {
  command.Reply().Clear();
  command.perform_reply_ = false;
  const std::string& params = command.UnparsedParams();
  const std::string first_word = Upper(params.substr(0, params.find(' ')));
  if (!(first_word == "MLST" && !OnListDirectory) &&
      opts_commands_.HandleCommand(command.Session(), params)) {
    return;
  }
  command.Reply().SetReply(501, "Option not recognized.");
  command.SendReply();
}

void FtpServer::CommandOptsUTF8(Command& command) {
  FtpSession& session = command.Session();
  const std::string value = Upper(Trim(command.UnparsedParams()));
  const bool dashed = command.Handler().command_ == "UTF-8";
  const bool valid = dashed ? value.empty() || value == "NLST" : value == "ON" || value == "OFF";
  if (!valid) {
    const std::string& line = command.RawLine();
    const size_t blank = line.find(' ');
    std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
    rest.erase(0, rest.find_first_not_of(' ') == std::string::npos ? rest.size()
                                                                   : rest.find_first_not_of(' '));
    command.Reply().SetReply(501, "Invalid " + rest + " options");
    return;
  }
  const bool utf8 = dashed || value == "ON";
  session.SetEncoding(utf8 ? TextEncoding::Utf8 : TextEncoding::EightBit);
  command.Reply().SetNumericCode(200);
}

void FtpServer::CommandOptsMLST(Command& command) {
  FtpSession& session = command.Session();
  const std::string& params = command.UnparsedParams();
  if (params.find(' ') != std::string::npos) {
    command.Reply().SetReply(501, "Invalid MLST options");
    return;
  }
  const MlsFacts available = MlsFact::Type | MlsFact::Size | MlsFact::ModDate | mlsd_facts_;
  MlsFacts chosen;
  for (const std::string& word : SplitParams(Trim(params), ';')) {
    for (const FactName& fact : kFacts) {
      if (::strcasecmp(word.c_str(), fact.word) == 0 && (available & fact.fact)) {
        chosen |= fact.fact;
      }
    }
  }
  session.mls_opts_ = chosen;
  std::string text = "MLST OPTS ";
  for (const FactName& fact : kFacts) {
    if (chosen & fact.fact) text += std::string(fact.word) + ";";
  }
  command.Reply().SetReply(200, Trim(text));
}

void FtpServer::CommandCLNT(Command& command) {
  if (OnClientID) OnClientID(command.Session(), command.UnparsedParams());
}

}  // namespace quillbox::ftp
