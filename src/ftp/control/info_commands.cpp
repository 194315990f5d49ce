#include <algorithm>
#include <cstdio>
#include <strings.h>

#include "ftp/control/server.h"
#include "ftp/control/text_util.h"
#include "ftp/data/data_channel.h"

namespace quillbox::ftp {

namespace {

struct FactName {
  TIdMLSDAttr fact;
  const char* word;
};

// In the order OPTS MLST reports them.
constexpr FactName kFacts[] = {
    {ItemSize, "size"},
    {ItemType, "type"},
    {ItemPerm, "perm"},
    {ItemCreateDate, "create"},
    {ItemModDate, "modify"},
    {ItemUnixMode, "UNIX.mode"},
    {ItemUnixOwner, "UNIX.owner"},
    {ItemUnixGroup, "UNIX.group"},
    {ItemUniqueID, "unique"},
    {ItemLastAccessTime, "windows.lastaccesstime"},
    {ItemWinAttribs, "win32.ea"},
    {ItemWin32DT, "Win32.dt"},
    {ItemWin32DL, "Win32.dl"},
};

}  // namespace

std::string TIdFTPServer::HelpText(const std::vector<std::string>& names) {
  auto cell = [](const std::string& name) {
    char text[256];
    std::snprintf(text, sizeof text, "%-10s", name.c_str());
    return name.size() >= sizeof text ? name : std::string(text);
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

void TIdFTPServer::CommandHELP(TIdCommand& command) {
  if (!command.Params().empty()) {
    const std::string& wanted = command.Params().front();
    const TIdCommandHandler* entry = CommandHandlers.Find(wanted);
    if (entry != nullptr && entry->HelpVisible && entry->IsOffered()) {
      command.Reply().SetNumericCode(214);
      command.Reply().Text() = entry->Description;
    } else {
      command.Reply().SetReply(502, "Unknown command " + Upper(wanted) + ".");
    }
    return;
  }
  std::vector<std::string> names;
  for (const auto& entry : CommandHandlers.Items()) {
    if (entry->HelpVisible && entry->IsOffered()) {
      names.push_back(entry->Command + entry->HelpSuperScript);
    }
  }
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return ::strcasecmp(a.c_str(), b.c_str()) < 0;
  });
  command.Reply().SetReply(
      214, "The following commands are recognized (* => unimplemented, + => extension).\r\n" +
               HelpText(names) + "\r\n");
}

void TIdFTPServer::CommandSYST(TIdCommand& command) {
  if (command.Context().FUserSecurity.DisableSYSTCommand) return CmdNotImplemented(command);
  if (!IsAuthenticated(command)) return;
  const char* system = DirFormat == ftpdfDOS ? "Windows_NT" : "UNIX Type: L8";
  command.Reply().SetReply(215, system);
}

void TIdFTPServer::CommandSTAT(TIdCommand& command) {
  TIdFTPServerContext& context = command.Context();
  const bool has_path = !command.Params().empty();
  if (!has_path && command.UnparsedParams().empty() && context.FUserSecurity.DisableSTATCommand) {
    return CmdNotImplemented(command);
  }
  if (!IsAuthenticated(command)) return;
  if (!has_path || (context.FDataChannel && !context.FDataChannel->FStopped)) {
    command.Reply().SetReply(211, "System status\r\nEnd of Status");
    return;
  }
  const TIdListArgument argument = SplitListArgument(command.UnparsedParams());
  std::vector<std::string> lines;
  ListDirectory(context, DoProcessPath(context, argument.Path), lines, true, "LIST",
                argument.Switches);
  const TextEncoding listing_encoding =
      context.FNLSTUTF8 ? TextEncoding::kUtf8 : TextEncoding::kAscii;
  std::string bytes =
      EncodeText("213-File status okay; about to open data connection.\r\n", context.Encoding());
  for (const std::string& line : lines) {
    bytes += EncodeText(ControlChannelSafe(line) + "\r\n", listing_encoding);
  }
  context.Connection().Write(bytes);
  command.Reply().SetReply(213, "End of Status");
}

void TIdFTPServer::CommandFEAT(TIdCommand& command) {
  const TIdFTPServerContext& context = command.Context();
  const bool listing = static_cast<bool>(OnListDirectory);
  const bool switches = DirFormat == ftpdfUnix || DirFormat == ftpdfOSDependent ||
                        (DirFormat == ftpdfDOS && !context.FMSDOSMode);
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
  add_if(static_cast<bool>(OnSetModifiedTime), "MDTM YYYYMMDDHHMMSS filename");
  add_if(static_cast<bool>(OnSetCreationTime), "MFCT");
  std::string mff_facts;
  if (OnSetModifiedTime) mff_facts += "Modify;";
  if (OnSetCreationTime) mff_facts += "Create;";
  add_if(!mff_facts.empty(), "MFF " + mff_facts);
  add_if(static_cast<bool>(OnSetModifiedTime), "MFMT");
  add_if(listing, "MLSD");
  if (listing) {
    std::string mlst = "MLST ";
    auto fact = [&](TIdMLSDAttr bit, const char* name) {
      mlst += name;
      mlst += (context.FMLSOpts & bit) ? "*;" : ";";
    };
    fact(ItemSize, "size");
    fact(ItemType, "Type");
    if (MLSDFacts & ItemPerm) fact(ItemPerm, "Perm");
    if (MLSDFacts & ItemCreateDate) fact(ItemCreateDate, "Create");
    fact(ItemModDate, "Modify");
    for (const FactName& extra : kFacts) {
      const uint32_t early = ItemSize | ItemType | ItemPerm | ItemCreateDate | ItemModDate;
      if ((extra.fact & early) == 0 && (MLSDFacts & extra.fact)) fact(extra.fact, extra.word);
    }
    mlst.pop_back();
    lines.push_back(mlst);
  }
  add_if(HasCompressor, "MODE Z");
  lines.push_back(std::string("OPTS ") + (listing ? "MLST;" : "") + (HasCompressor ? "MODE;" : "") +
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
  if (OnSiteUTIME) site += ";UTIME";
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
  if (context.FUserSecurity.InvalidPassDelay != 0) rfc += "2577 ";
  rfc += "3659 ";
  if (IsTLSSupported()) rfc += "4217 ";
  lines.push_back(Trim(rfc));
  lines.push_back("End of extentions.");

  command.Reply().SetNumericCode(211);
  command.Reply().Text() = std::move(lines);
}

void TIdFTPServer::CommandOPTS(TIdCommand& command) {
  command.Reply().Clear();
  command.PerformReply = false;
  const std::string& params = command.UnparsedParams();
  const std::string first_word = Upper(params.substr(0, params.find(' ')));
  if (!(first_word == "MLST" && !OnListDirectory) &&
      OPTSCommands.HandleCommand(command.Context(), params)) {
    return;
  }
  command.Reply().SetReply(501, "Option not recognized.");
  command.SendReply();
}

void TIdFTPServer::CommandOptsUTF8(TIdCommand& command) {
  TIdFTPServerContext& context = command.Context();
  const std::string value = Upper(Trim(command.UnparsedParams()));
  const bool dashed = command.CommandHandler().Command == "UTF-8";
  bool valid = true;
  if (!dashed && value == "ON") {
    context.FNLSTUTF8 = true;
  } else if (!dashed && value == "OFF") {
    context.FNLSTUTF8 = false;
  } else if (dashed && value.empty()) {
    context.FNLSTUTF8 = false;
  } else if (dashed && value == "NLST") {
    context.FNLSTUTF8 = true;
  } else {
    valid = false;
  }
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
  context.SetEncoding(utf8 ? TextEncoding::kUtf8 : TextEncoding::k8Bit);
  command.Reply().SetNumericCode(200);
}

void TIdFTPServer::CommandOptsMLST(TIdCommand& command) {
  TIdFTPServerContext& context = command.Context();
  const std::string& params = command.UnparsedParams();
  if (params.find(' ') != std::string::npos) {
    command.Reply().SetReply(501, "Invalid MLST options");
    return;
  }
  const TIdMLSDAttrs available = ItemType | ItemSize | ItemModDate | MLSDFacts;
  TIdMLSDAttrs chosen = 0;
  for (const std::string& word : SplitParams(Trim(params), ';')) {
    for (const FactName& fact : kFacts) {
      if (::strcasecmp(word.c_str(), fact.word) == 0 && (available & fact.fact)) {
        chosen |= fact.fact;
      }
    }
  }
  context.FMLSOpts = chosen;
  std::string text = "MLST OPTS ";
  for (const FactName& fact : kFacts) {
    if (chosen & fact.fact) text += std::string(fact.word) + ";";
  }
  command.Reply().SetReply(200, Trim(text));
}

void TIdFTPServer::CommandCLNT(TIdCommand& command) {
  if (OnClientID) OnClientID(command.Context(), command.UnparsedParams());
}

}  // namespace quillbox::ftp
