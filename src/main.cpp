// quillbox [--headless] [--dir DIR]
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <malloc.h>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include "app/application_core.h"
#include "app/data_dir.h"
#include "app/error_messages.h"
#include "app/status_log.h"
#include "base/unique_fd.h"
#include "ui/main_window.h"
#include "ui/translations.h"

namespace {

using quillbox::app::ApplicationCore;
using quillbox::app::StatusLog;

void PrintStatusLines(StatusLog& status_log) {
  for (const std::string& line : status_log.TakeLines()) std::cout << line << '\n';
  std::cout.flush();
}

constexpr char kUsage[] = "uso: quillbox [--headless] [--dir CARTELLA]\n";

constexpr char kHelp[] =
    "Server FTP per il desktop, in ascolto su 127.0.0.1, con la sua finestra di\n"
    "amministrazione.\n"
    "\n"
    "Opzioni:\n"
    "  --headless       senza finestra: il registro di stato va sullo standard output\n"
    "  --dir CARTELLA   la cartella dei dati\n"
    "  --help           mostra questo aiuto ed esce\n"
    "  --version        mostra la versione ed esce\n"
    "\n"
    "La cartella dei dati contiene quillbox.ini, la tabella utenti quillboxuser.dbf\n"
    "(con il suo indice quillboxuser.mdx) e il registro del traffico quillbox.log.\n"
    "Senza --dir è la cartella del programma, se lì c'è una tabella utenti, altrimenti\n"
    "$XDG_DATA_HOME/quillbox (di norma ~/.local/share/quillbox).\n"
    "\n"
    "SIGINT e SIGTERM fermano il server e chiudono il programma; SIGHUP ferma il\n"
    "server, rilegge la tabella utenti e quillbox.ini e lo riavvia.\n"
    "\n"
    "Stato di uscita: 0 alla chiusura normale, 1 se l'avvio non riesce, 2 per opzioni\n"
    "non valide.\n";

int Usage(const std::string& problem) {
  std::cerr << "quillbox: " << problem << '\n' << kUsage << "(quillbox --help per l'aiuto)\n";
  return 2;
}

// The first run without a window: nothing is created unasked, so the administrator is
// told what to run.
void PrintSetUpHelp(const std::filesystem::path& data_dir, const std::exception& error) {
  std::cerr << "quillbox: non c'è ancora una tabella utenti in " << data_dir.string()
            << ".\nCrea la tabella e un primo utente con:\n"
            << quillbox::app::SetUpCommands(data_dir) << "poi avvia di nuovo quillbox.\n("
            << error.what() << ")\n";
}

// Runs the server without a window until SIGINT or SIGTERM; SIGHUP reloads it.
int RunHeadless(ApplicationCore& core, StatusLog& status_log, const sigset_t& blocked_signals) {
  try {
    core.Startup();
  } catch (const std::exception& error) {
    PrintStatusLines(status_log);
    if (quillbox::app::IsMissingUserTable(error)) {
      PrintSetUpHelp(core.DataDir(), error);
    } else {
      std::cerr << error.what() << '\n';
    }
    return 1;
  }
  quillbox::UniqueFd signal_fd(::signalfd(-1, &blocked_signals, SFD_CLOEXEC));
  if (!signal_fd.Valid()) {
    std::cerr << "signalfd: " << std::strerror(errno) << '\n';
    return 1;
  }
  for (;;) {
    PrintStatusLines(status_log);
    pollfd watched[2] = {{signal_fd.Get(), POLLIN, 0}, {status_log.NotifyFd(), POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0 && errno != EINTR) break;
    if ((watched[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    if (::read(signal_fd.Get(), &info, sizeof info) != sizeof info) continue;
    if (info.ssi_signo == SIGHUP) {
      try {
        core.ReloadServer();
      } catch (const std::exception& error) {
        PrintStatusLines(status_log);
        std::cerr << error.what() << '\n';
      }
      continue;
    }
    break;  // SIGINT, SIGTERM
  }
  core.StopServer();
  PrintStatusLines(status_log);
  return 0;
}

// The core whose window's event loop runs, for StopServerAtExit.
ApplicationCore* windowed_core = nullptr;

// Qt's X11 platform ends the process with exit(1) from inside the event loop when the
// display goes away, so the window is never destroyed. Switch the server off here
// instead: it closes every client connection and joins each connection thread before
// static objects are destroyed under them.
void StopServerAtExit() {
  if (windowed_core != nullptr) windowed_core->StopServer();
}

// Runs the administration window until it is closed; SIGINT and SIGTERM end it, also
// while a dialog is open, SIGHUP reloads the server.
int RunWindow(int argc, char** argv, const std::filesystem::path& data_dir,
              const sigset_t& blocked_signals) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("quillbox"));
  if (!quillbox::ui::UseItalianForQtTexts(application)) {
    std::cerr << "quillbox: Qt's Italian translations are not installed; its dialogs stay "
                 "in English\n";
  }
  quillbox::UniqueFd signal_fd(::signalfd(-1, &blocked_signals, SFD_CLOEXEC | SFD_NONBLOCK));
  quillbox::ui::MainWindow window(data_dir);
  // Listening before start-up: its error box runs an event loop of its own, in which
  // a signal must be taken too.
  QSocketNotifier signal_notifier(signal_fd.Get(), QSocketNotifier::Read);
  signal_notifier.setEnabled(signal_fd.Valid());
  QObject::connect(&signal_notifier, &QSocketNotifier::activated, &window, [&] {
    signalfd_siginfo info{};
    if (::read(signal_fd.Get(), &info, sizeof info) != sizeof info) return;
    if (info.ssi_signo == SIGHUP) {
      window.OnReload();
    } else {
      window.Quit();
    }
  });
  windowed_core = &window.Core();
  std::atexit(StopServerAtExit);
  window.show();
  window.OnWindowCreate();
  // A signal taken during start-up has ended the program already; exec() would
  // start the event loop afresh.
  const int status = window.Quitting() ? 0 : QApplication::exec();
  windowed_core = nullptr;
  return status;
}

// Each connection holds a descriptor or more, and the usual soft limit of 1,024
// would refuse connections long before the connection limit does. The hard
// limit is what the administrator allows; nothing here uses select(), whose
// sets end at descriptor 1,024.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Listings sort names by the user's collation; nothing else takes the locale.
  std::setlocale(LC_COLLATE, "");
  // Freed heap memory is kept for the next command rather than handed back at
  // once: a listing of a thousand entries frees some 700 KiB, which glibc
  // would otherwise return to the kernel and fault back in, page by page, at
  // the next listing. Blocks up to 4 MiB come from the heap for the same reason.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 16 << 20);
  RaiseOpenFileLimit();
  std::optional<std::filesystem::path> dir_option;
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--headless") {
      headless = true;
    } else if (arg == "--dir") {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return Usage("--dir vuole una cartella");
      dir_option = argv[++i];
    } else if (arg == "--help") {
      std::cout << kUsage << '\n' << kHelp;
      return 0;
    } else if (arg == "--version") {
      std::cout << "quillbox " << QB_VERSION << '\n';
      return 0;
    } else {
      return Usage("opzione sconosciuta " + arg);
    }
  }
  std::filesystem::path data_dir;
  try {
    data_dir = quillbox::app::ChooseDataDir(dir_option);
  } catch (const std::exception& error) {
    std::cerr << "quillbox: " << error.what() << '\n';
    return 1;
  }

  // Block the stop blocked_signals in every thread; the main loop takes them from a
  // signalfd. Set before any thread starts so that all of them inherit it.
  sigset_t blocked_signals;
  sigemptyset(&blocked_signals);
  sigaddset(&blocked_signals, SIGINT);
  sigaddset(&blocked_signals, SIGTERM);
  sigaddset(&blocked_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &blocked_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (!headless && HasDisplay()) return RunWindow(argc, argv, data_dir, blocked_signals);
  if (!headless) std::cerr << "quillbox: no display (DISPLAY, WAYLAND_DISPLAY); running headless\n";
  StatusLog status_log;
  ApplicationCore core(data_dir, status_log);
  return RunHeadless(core, status_log, blocked_signals);
}
