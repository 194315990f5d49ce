/*
 * Turns successive readings of the open FTP connections into a Qt table whose rows stay put.
 * Update merges a reading into rows_ by connection id and signals each removal, insertion and
 * change, and the view then calls data, which gets its wording from Text. Rates depend on now_ as
 * well as on the row, so both belong to the same reading. The header texts come from the same
 * column enum.
 */
#include "ui/connections_model.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <QDateTime>
#include <QLocale>

namespace quillbox::ui {

namespace {

// Compares what a view would see change during a connection; the ids have already been matched by
// the caller.
bool SameRow(const ftp::ConnectionInfo& a, const ftp::ConnectionInfo& b) {
  return a.user == b.user && a.command == b.command && a.file == b.file &&
         a.bytes_moved == b.bytes_moved;
}

}  // namespace

QString ByteText(int64_t bytes) {
  QLocale italian(QLocale::Italian, QLocale::Italy);
  italian.setNumberOptions(QLocale::OmitGroupSeparator);
  static const char* const kUnits[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  // Whole bytes and values from 100 up get no decimal: 1023 gives "1023 B", 1536 gives "1,5 KB"
  // and 153600 gives "150 KB".
  const int decimals = unit == 0 || value >= 100 ? 0 : 1;
  return italian.toString(value, 'f', decimals) + QLatin1Char(' ') + QLatin1String(kUnits[unit]);
}

ConnectionsModel::ConnectionsModel(QObject* parent) : QAbstractTableModel(parent) {}

// Removes, then updates or appends. With rows 3, 5, 8 and a reading of 9, 8, 3, row 1 (id 5) goes,
// 8 moves up to row 1, 3 and 8 are refreshed in place, and 9 is appended as row 2.
void ConnectionsModel::Update(std::vector<ftp::ConnectionInfo> connections,
                              std::chrono::steady_clock::time_point now) {
  // Set before any signal goes out, because a view may answer one by calling data, which reckons
  // rates from now_.
  now_ = now;
  std::unordered_set<uint64_t> open;
  for (const ftp::ConnectionInfo& info : connections) open.insert(info.id);
  // Rows of closed connections go, from the bottom up so that rows keep their numbers.
  for (int row = static_cast<int>(rows_.size()) - 1; row >= 0; --row) {
    if (open.count(rows_[static_cast<size_t>(row)].id) != 0) continue;
    // Qt needs the vector changed between the begin and end calls, so that selections and
    // persistent indexes follow. Closed rows need not be adjacent, hence one range per row.
    beginRemoveRows(QModelIndex(), row, row);
    rows_.erase(rows_.begin() + row);
    endRemoveRows();
  }
  // The ones still open change in place; the new ones come at the end, in
  // the order they came.
  std::sort(connections.begin(), connections.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  // Built only after the removals, when positions are final; appending does not shift them.
  // Appended rows are not entered, so a reading must hold each id once.
  std::unordered_map<uint64_t, size_t> row_of;
  for (size_t row = 0; row < rows_.size(); ++row) row_of[rows_[row].id] = row;
  for (ftp::ConnectionInfo& info : connections) {
    const auto found = row_of.find(info.id);
    if (found == row_of.end()) {
      const int r = static_cast<int>(rows_.size());
      beginInsertRows(QModelIndex(), r, r);
      rows_.push_back(std::move(info));
      endInsertRows();
      continue;
    }
    ftp::ConnectionInfo& row = rows_[found->second];
    // A transfer's rate changes with the time even when its count does not.
    const bool changed = !SameRow(row, info) || !info.file.empty();
    // Stored even when nothing is signalled. The comparison has to come first, since this
    // overwrites the old row and empties the new one.
    row = std::move(info);
    if (changed) {
      const int r = static_cast<int>(found->second);
      emit dataChanged(index(r, 0), index(r, ColumnCount - 1));
    }
  }
}

// Out-of-range rows give 0, including -1, which is the row of an invalid index.
uint64_t ConnectionsModel::IdAt(int row) const {
  return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[static_cast<size_t>(row)].id : 0;
}

// A table's cells have no children, so a valid parent gets 0 here and in columnCount.
int ConnectionsModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ConnectionsModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : ColumnCount;
}

QVariant ConnectionsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const ftp::ConnectionInfo& info = rows_[static_cast<size_t>(index.row())];
  if (role == Qt::DisplayRole) return Text(info, index.column());
  // A command or a file shortened to fit is read whole in its tooltip.
  if (role == Qt::ToolTipRole && (index.column() == Command || index.column() == File)) {
    const QString text = Text(info, index.column());
    // A null variant rather than an empty string, so that no tooltip is offered.
    return text.isEmpty() ? QVariant() : QVariant(text);
  }
  if (role == Qt::TextAlignmentRole &&
      (index.column() == ClientPort || index.column() == Bytes || index.column() == Rate)) {
    return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
  }
  return {};
}

QString ConnectionsModel::Text(const ftp::ConnectionInfo& info, int column) const {
  switch (column) {
    case User:
      return info.user.empty() ? QStringLiteral("—") : QString::fromStdString(info.user);
    case ClientPort:
      return QString::number(info.client_port);
    case Since: {
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(info.connected_since.time_since_epoch());
      // Local time of day, without the date.
      return QDateTime::fromSecsSinceEpoch(seconds.count()).toString(QStringLiteral("HH:mm:ss"));
    }
    case Command:
      return QString::fromStdString(info.command);
    case File:
      return QString::fromStdString(info.file);
    case Bytes:
      return info.file.empty() ? QString() : ByteText(info.bytes_moved);
    case Rate: {
      // An empty file name means no transfer is under way, so Bytes and Rate stay blank.
      if (info.file.empty()) return {};
      const double seconds = std::chrono::duration<double>(now_ - info.transfer_since).count();
      // Avoids dividing by zero, or showing a negative rate, when the transfer began at or after
      // the reading's time.
      if (seconds <= 0) return {};
      // The average since the transfer began, not the current speed: 3145728 bytes in 2 seconds
      // give 1572864, shown as "1,5 MB/s".
      return ByteText(static_cast<int64_t>(static_cast<double>(info.bytes_moved) / seconds)) +
             QStringLiteral("/s");
    }
    default:
      return {};
  }
}

QVariant ConnectionsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  switch (section) {
    case User:
      return tr("Utente");
    case ClientPort:
      return tr("Porta");
    case Since:
      return tr("Connesso");
    case Command:
      return tr("Comando");
    case File:
      return tr("File");
    case Bytes:
      return tr("Trasferiti");
    case Rate:
      return tr("Velocità");
    default:
      return {};
  }
}

}  // namespace quillbox::ui
