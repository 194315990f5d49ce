#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include <QAbstractTableModel>

#include "ftp/control/session_activity.h"

namespace quillbox::ui {

// The connections now open, one row each, in the order they came. Update()
// takes a fresh reading; a row keeps its place (and the view its selection)
// while its connection lasts.
class ConnectionsModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { User, ClientPort, Since, Command, File, Bytes, Rate, ColumnCount };

  explicit ConnectionsModel(QObject* parent = nullptr);

  // `now` is when the reading was taken: rates are reckoned up to it.
  void Update(std::vector<ftp::ConnectionInfo> connections,
              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // The connection of a row, 0 for none.
  uint64_t IdAt(int row) const;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation,
                      int role = Qt::DisplayRole) const override;

 private:
  QString Text(const ftp::ConnectionInfo& info, int column) const;

  std::vector<ftp::ConnectionInfo> rows_;
  std::chrono::steady_clock::time_point now_;
};

// "1,5 MB" and the like, in the units of a file manager (powers of 1024).
QString ByteText(int64_t bytes);

}  // namespace quillbox::ui
