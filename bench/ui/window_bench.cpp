// The window under load, on Qt's offscreen platform:
//   status  10,000 status lines from 50 connection threads: how late the UI
//           thread's timer fires while they arrive, and whether every line shows
//           in its thread's order;
//   grid    10,000 users: opening the Users tab, moving through the grid, and
//           editing a cell that the next move saves (also with the events that
//           follow handled, the table file's change notifications among them);
//   connections  200 clients connected, 20 of them logged in: a reading of the
//           connections list, and a click on it, while the list refreshes (goal:
//           a click handled in under 50 ms).
// usage: qb_window_bench [USERS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include "app/user_record.h"
#include "app/user_table_schema.h"
#include "dbf/dbf_table.h"
#include "ftp/tests/ftp_test_client.h"
#include "ui/connections_model.h"
#include "ui/main_window.h"
#include "ui/user_filter_model.h"
#include "ui/user_grid.h"
#include "ui/user_table_model.h"
#include "ui/users_page.h"

namespace {

using Clock = std::chrono::steady_clock;
using quillbox::ui::MainWindow;

constexpr int kThreads = 50;
constexpr int kLinesPerThread = 200;
constexpr int kTimerPeriodMs = 5;

double Percentile(std::vector<double> values, double fraction) {
  // An empty set, such as edits on a table too small for the loop, prints as 0.
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The rank is rounded down: for 200 values, 0.99 * 199 = 197.01 picks index 197, and a fraction
  // of 1.0 picks the largest. The values are taken by copy, so sorting leaves the caller's order
  // alone.
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Names run from user1 to user<users>, all with the password "secret"; ConnectionsBench logs in
// with these, so the two must agree. The table is closed before the window opens its own.
void MakeUserTable(const std::filesystem::path& dir, int users) {
  quillbox::app::CreateUserTable(dir.string());
  quillbox::dbf::DbfTable table;
  quillbox::app::ConfigureUserTable(table, dir.string());
  table.Open();
  for (int id = 1; id <= users; ++id) {
    table.Append();
    table.FieldByName(quillbox::app::kIdField)->SetAsString(std::to_string(id));
    table.FieldByName(quillbox::app::kUserNameField)->SetAsString("user" + std::to_string(id));
    table.FieldByName(quillbox::app::kPasswordField)->SetAsString("secret");
    table.FieldByName(quillbox::app::kFullNameField)->SetAsString("User " + std::to_string(id));
    table.FieldByName(quillbox::app::kHomeDirField)->SetAsString(dir.string());
    table.Post();
  }
  table.Close();
}

// Returns false when a line is missing or out of its thread's order.
bool StatusBench(MainWindow& window) {
  auto* view = window.findChild<QPlainTextEdit*>(QStringLiteral("status_view"));
  // Lines already shown at start-up would otherwise count towards the total awaited below.
  view->clear();
  std::vector<double> lateness;
  Clock::time_point last_tick = Clock::now();
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    const Clock::time_point now = Clock::now();
    // Lateness is the gap between two ticks less the period: a gap of 12 ms counts as 7 ms late,
    // and a tick that comes early gives a negative value.
    lateness.push_back(std::chrono::duration<double, std::milli>(now - last_tick).count() -
                       kTimerPeriodMs);
    last_tick = now;
  });
  ticker.start(kTimerPeriodMs);

  const Clock::time_point start = Clock::now();
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&window, t] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        window.Core().AddStatusLine("t" + std::to_string(t) + " " + std::to_string(i));
      }
    });
  }
  const auto shown = [view] { return view->document()->blockCount(); };
  // Ends once the view holds at least 10,000 blocks, or after 60 seconds, so that a lost line
  // can't hang the run.
  while (shown() < kThreads * kLinesPerThread && MillisecondsSince(start) < 60000) {
    // This is the UI thread: without handling events here, neither the ticker nor the view's
    // updates would run.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  const double all_shown_ms = MillisecondsSince(start);
  // Clearing the vector joins the threads, which hold a reference to the window; the time was
  // taken first, so the joins don't count.
  threads.clear();
  ticker.stop();

  std::vector<int> next(kThreads, 0);
  int lines = 0;
  bool in_order = true;
  for (QTextBlock block = view->document()->begin(); block.isValid(); block = block.next()) {
    // Takes what follows the first " - " of the line: "... - t7 12" gives the words "t7" and "12".
    // Lines of another shape, such as the server's own messages, are skipped.
    const QStringList words = block.text().section(QStringLiteral(" - "), 1).split(' ');
    if (words.size() != 2 || !words[0].startsWith('t')) continue;
    const int thread = words[0].mid(1).toInt();
    in_order = in_order && words[1].toInt() == next[thread];
    // Carries on from the number just seen, so one gap is not counted again at each later line:
    // after 4, a 6 clears in_order and 7 is expected next. in_order never returns to true.
    next[thread] = words[1].toInt() + 1;
    ++lines;
  }
  std::printf("status view: %d of %d lines from %d threads shown in %.0f ms, %s\n", lines,
              kThreads * kLinesPerThread, kThreads, all_shown_ms,
              in_order ? "each thread's in order" : "OUT OF ORDER");
  std::printf("  UI timer (%d ms) late by: median %.1f ms, p99 %.1f ms, worst %.1f ms\n",
              kTimerPeriodMs, Percentile(lateness, 0.5), Percentile(lateness, 0.99),
              Percentile(lateness, 1.0));
  // The count is needed too, since a thread whose last lines are missing still looks in order.
  return in_order && lines == kThreads * kLinesPerThread;
}

void GridBench(MainWindow& window, int users) {
  auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("tabs"));
  auto* grid = window.findChild<quillbox::ui::UserGrid*>(QStringLiteral("user_grid"));
  auto* page = window.findChild<quillbox::ui::UsersPage*>(QStringLiteral("users_page"));
  quillbox::ui::UserTableModel& model = page->Model();

  Clock::time_point start = Clock::now();
  tabs->setCurrentIndex(1);
  // repaint draws at once instead of queuing an update, so the time includes the drawing; the
  // other measurements rely on this too.
  grid->repaint();
  std::printf("grid: %d users; opening the Users tab %.1f ms\n", model.rowCount(),
              MillisecondsSince(start));

  grid->setFocus();
  // The grid shows the model through the search filter.
  grid->setCurrentIndex(page->View().mapFromSource(model.index(0, 0)));
  // Each key press is delivered synchronously and timed with its repaint. The row printed is where
  // the last press left the grid, a check that the keys really moved it.
  const auto time_keys = [&](Qt::Key key, int count, const char* what,
                             Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
      start = Clock::now();
      QTest::keyClick(grid, key, modifiers);
      grid->repaint();
      times.push_back(MillisecondsSince(start));
    }
    std::printf("  %-28s median %.2f ms, p99 %.2f ms, worst %.2f ms (row %d)\n", what,
                Percentile(times, 0.5), Percentile(times, 0.99), Percentile(times, 1.0),
                grid->currentIndex().row());
  };
  time_keys(Qt::Key_Down, 1000, "move down one row:");
  time_keys(Qt::Key_PageDown, 200, "move down one page:");
  // Pressed once, so median, p99 and worst are the same figure.
  time_keys(Qt::Key_End, 1, "jump to the last row:", Qt::ControlModifier);
  // Also puts the grid back on row 0, where the edit loop below starts.
  time_keys(Qt::Key_Home, 1, "jump to the first row:", Qt::ControlModifier);

  // An edit posted by the move that follows it, as an administrator does.
  const int name_column = model.Column(quillbox::app::kFullNameField);
  std::vector<double> edits;
  // Each Down moves the current row along with the loop, so the row edited is the one being left,
  // and leaving it saves it. The bound stops short of the last row, which has no row below to move
  // to: 150 users give 149 edits.
  for (int row = 0; row < std::min(users - 1, 200); ++row) {
    start = Clock::now();
    model.setData(model.index(row, name_column), QStringLiteral("Renamed %1").arg(row));
    QTest::keyClick(grid, Qt::Key_Down);
    grid->repaint();
    edits.push_back(MillisecondsSince(start));
  }
  std::printf("  %-28s median %.2f ms, p99 %.2f ms, worst %.2f ms\n",
              "edit a cell + saving move:", Percentile(edits, 0.5), Percentile(edits, 0.99),
              Percentile(edits, 1.0));

  // The same with the events that follow handled, as the running window handles them:
  // the table file's change notification of each save among them.
  edits.clear();
  // Goes on from row 200, where the first loop left the grid. With 201 users or fewer it does
  // nothing, and the figures print as 0.
  for (int row = 200; row < std::min(users - 1, 400); ++row) {
    start = Clock::now();
    model.setData(model.index(row, name_column), QStringLiteral("Renamed %1").arg(row));
    QTest::keyClick(grid, Qt::Key_Down);
    grid->repaint();
    // Inside the timed part. The first pass also handles whatever events the loop above left
    // queued, which can show in the worst figure.
    QCoreApplication::processEvents();
    edits.push_back(MillisecondsSince(start));
  }
  std::printf("  %-28s median %.2f ms, p99 %.2f ms, worst %.2f ms\n",
              "the same, events handled:", Percentile(edits, 0.5), Percentile(edits, 0.99),
              Percentile(edits, 1.0));
}

void ConnectionsBench(MainWindow& window) {
  constexpr int kClients = 200;
  constexpr int kLoggedIn = 20;
  // The settings ask for port 0, so the port to connect to is known only from the bound socket.
  const uint16_t port = window.Core().Server()->BoundPort();
  // Holds the clients until the function returns, so that their connections stay open during the
  // measurements.
  std::vector<std::unique_ptr<quillbox::ftp::testing::FtpTestClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<quillbox::ftp::testing::FtpTestClient>(port));
    // Takes the greeting off the connection, so that the replies to USER and PASS are not read one
    // line behind.
    clients.back()->ReadLine();
    if (i < kLoggedIn) {
      // User numbers start at 1, so clients 0 to 19 log in as user1 to user20; the table needs at
      // least 20 users for that.
      clients.back()->Command("USER user" + std::to_string(i + 1));
      clients.back()->Command("PASS secret");
    }
  }
  auto* tabs = window.findChild<QTabWidget*>(QStringLiteral("tabs"));
  // The list must be on the visible tab, or its repaint would draw nothing.
  tabs->setCurrentIndex(0);
  auto* view = window.findChild<QTableView*>(QStringLiteral("connections_view"));
  std::vector<double> readings;
  std::vector<double> clicks;
  for (int i = 0; i < 200; ++i) {
    Clock::time_point start = Clock::now();
    window.Server().RefreshConnections();
    view->repaint();
    readings.push_back(MillisecondsSince(start));
    // A click on a row while the list keeps refreshing: what the administrator waits for.
    const int row = i % std::max(1, view->model()->rowCount());
    start = Clock::now();
    // Without scrolling, a row below the visible part would have its rectangle outside the
    // viewport and the click would miss it.
    view->scrollTo(view->model()->index(row, 0));
    // Item views take mouse events on their viewport, and visualRect is in the viewport's
    // coordinates.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier,
                      view->visualRect(view->model()->index(row, 0)).center());
    view->repaint();
    clicks.push_back(MillisecondsSince(start));
  }
  std::printf("connections: %d clients (%d logged in), %d rows listed\n", kClients, kLoggedIn,
              view->model()->rowCount());
  std::printf("  %-28s median %.2f ms, p99 %.2f ms, worst %.2f ms\n",
              "reading + repaint:", Percentile(readings, 0.5), Percentile(readings, 0.99),
              Percentile(readings, 1.0));
  std::printf("  %-28s median %.2f ms, p99 %.2f ms, worst %.2f ms (goal: under 50 ms)\n",
              "click on a row:", Percentile(clicks, 0.5), Percentile(clicks, 0.99),
              Percentile(clicks, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before QApplication is constructed, which picks the platform then.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // atoi gives 0 for text that is not a number, which leaves the table empty.
  const int users = argc > 1 ? std::atoi(argv[1]) : 10000;
  QApplication application(argc, argv);
  // The process id keeps runs at the same time out of each other's directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qb_window_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);  // the traffic log goes here
  MakeUserTable(dir, users);
  // Any free port: the server runs, but no client is needed here.
  std::FILE* ini = std::fopen((dir / "quillbox.ini").c_str(), "w");
  // Port 0 lets the system choose a free one. The file must be complete before the window starts
  // the server.
  std::fputs("[Server]\nPorta=0\n", ini);
  std::fclose(ini);
  bool sound = false;
  {
    // The inner scope destroys the window, and the server with it, before the directory they use
    // is removed.
    MainWindow window(dir);
    window.show();
    window.OnWindowCreate();
    sound = StatusBench(window);
    GridBench(window, users);
    ConnectionsBench(window);
  }
  // Leaves the directory before deleting it, so the process isn't left in one that no longer
  // exists.
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  std::filesystem::remove_all(dir);
  // Only the status check decides the exit code; the timings, the 50 ms goal included, are just
  // printed.
  return sound ? 0 : 1;
}
