/*
 * Turns an exception into advice for the administrator by testing its dynamic type, one kind after
 * another, with the first match deciding the text. The error must therefore arrive by reference to
 * the object thrown, since a copy made as std::exception would match nothing. Messages about the
 * table end with the engine's own words in brackets.
 */
#include "app/error_messages.h"

#include <cerrno>
#include <string_view>

#include "app/config.h"
#include "app/data_dir.h"
#include "dbf/dbf_error.h"
#include "net/socket_error.h"

namespace quillbox::app {

namespace {

// Starts in lower case because it continues a sentence after a comma; the message for a missing
// table has its own capitalised form.
constexpr char kRetry[] = "poi premi \"Avvia/Riavvia server\".";

std::string Quoted(const std::filesystem::path& path) { return "\"" + path.string() + "\""; }

}  // namespace

std::string ErrorForAdministrator(const std::exception& error,
                                  const std::filesystem::path& data_dir, uint16_t port) {
  const std::string engine = error.what();
  const std::string port_text = std::to_string(port);
  const std::string ini = Quoted(data_dir / kIniFileName);
  if (const auto* bind = dynamic_cast<const net::BindError*>(&error)) {
    // The system answers this way for a port reserved to privileged processes, hence the advice to
    // go above 1023.
    if (bind->ErrorNumber() == EACCES || bind->ErrorNumber() == EPERM) {
      return "Il programma non ha il permesso di usare la porta " + port_text +
             ".\nScegli una porta sopra 1023 in " + ini + " (sezione [Server], chiave Porta), " +
             kRetry;
    }
    return "La porta " + port_text +
           " è già in uso: un altro programma (o un'altra copia di Quillbox) la occupa.\n"
           "Chiudi quel programma oppure scegli un'altra porta in " +
           ini + " (sezione [Server], chiave Porta), " + kRetry;
  }
  if (dynamic_cast<const dbf::FileOpenError*>(&error) != nullptr) {
    // Asked first because a missing table calls for creating one, while a table that is there but
    // will not open calls for a look at its permissions.
    if (IsMissingUserTable(error)) {
      return "La tabella utenti non esiste in " + Quoted(data_dir) + ".\nCreala con:\n" +
             SetUpCommands(data_dir) + "Poi premi \"Avvia/Riavvia server\".\n\n(" + engine + ")";
    }
    return "La tabella utenti in " + Quoted(data_dir) + " non si può aprire.\n" +
           "Controlla i permessi dei file quillboxuser.dbf e quillboxuser.mdx, " + kRetry +
           "\n\n(" + engine + ")";
  }
  // Failures to open have returned above, so what arrives here is told as damage.
  if (dynamic_cast<const dbf::DatabaseError*>(&error) != nullptr) {
    return "La tabella utenti o il suo indice in " + Quoted(data_dir) +
           " è danneggiato e non viene usato: il server resta fermo.\n"
           "Ripristina quillboxuser.dbf da una copia (l'indice quillboxuser.mdx si può "
           "eliminare: viene ricreato), " +
           kRetry + "\n\n(" + engine + ")";
  }
  return engine;
}

bool IsMissingUserTable(const std::exception& error) {
  // The type alone does not tell a missing file from a refused one, so this rests on the engine's
  // wording: changing "file not found" there would bring up the permissions message instead.
  return dynamic_cast<const dbf::FileOpenError*>(&error) != nullptr &&
         std::string_view(error.what()).find("file not found") != std::string_view::npos;
}

std::string SetUpCommands(const std::filesystem::path& data_dir) {
  // Quoted for the shell, so a folder such as /home/a b stays one argument when pasted.
  const std::string dir = ShellWord(data_dir.string());
  return "  quillbox-users --dir " + dir + " init\n  quillbox-users --dir " + dir +
         " add NOME --home CARTELLA --rights all\n";
}

}  // namespace quillbox::app
