/*
 * Builds the complete image of an empty table in memory and puts it on disk in one step. The field
 * list is checked before a file is touched; then header, field descriptors, terminator and
 * end-of-file mark are filled in. The image goes to a temporary file, is synced, and gets its real
 * name by a hard link, after which the temporary name is removed.
 */
#include "dbf/create_table.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <span>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/retry.h"
#include "dbf/dbf_error.h"
#include "dbf/dbf_header_layout.h"
#include "dbf/little_endian.h"
#include "dbf/paged_file.h"

namespace quillbox::dbf {
namespace {

// A level-4 table without memo fields.
constexpr uint8_t kLevel4Version = 0x03;

// Throws on the first rule a field breaks. `names` collects the names seen so far and must be
// shared by all calls for one table.
void CheckField(const FieldSpec& field, std::set<std::string>& names) {
  if (field.name.empty() || field.name.size() > 10) {
    throw DbfError(Format("Invalid field name \"%s\": 1 to 10 characters.", field.name.c_str()));
  }
  std::string upper;
  for (char c : field.name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
      throw DbfError(Format("Invalid field name \"%s\".", field.name.c_str()));
    }
    upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Compared in upper case, the form in which names are stored, so "id" and "ID" clash.
  if (!names.insert(upper).second) {
    throw DbfError(Format("Duplicate field name \"%s\".", field.name.c_str()));
  }
  const char type = static_cast<char>(std::toupper(static_cast<unsigned char>(field.type)));
  bool ok = false;
  switch (type) {
    case 'C':
      ok = field.width >= 1 && field.width <= 254 && field.decimals == 0;
      break;
    case 'N':
    case 'F':
      // The decimals must be fewer than the width, as they are part of it: width 5 allows 0 to 4.
      ok = field.width >= 1 && field.width <= 20 && field.decimals >= 0 &&
           field.decimals < field.width;
      break;
    case 'L':
      ok = field.width == 1 && field.decimals == 0;
      break;
    case 'D':
      ok = field.width == 8 && field.decimals == 0;
      break;
    default:
      ok = false;
  }
  if (!ok) {
    throw DbfError(Format("Invalid definition of field \"%s\": type %c, width %d, decimals %d.",
                          field.name.c_str(), field.type, field.width, field.decimals));
  }
}

void WriteAll(int fd, const std::vector<uint8_t>& bytes, const std::string& name) {
  size_t done = 0;
  // write() may take only part of the bytes, so the loop goes on from where it stopped. A result
  // of 0 counts as a failure; otherwise the loop might never end.
  while (done < bytes.size()) {
    const ssize_t n =
        RetryOnInterrupt([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
    if (n <= 0) {
      throw DbfWriteError(Format("Error while writing occurred. (Disk full?) \"%s\": %s",
                                 name.c_str(), std::strerror(errno)));
    }
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void CreateTable(const std::string& file_name, std::span<const FieldSpec> fields,
                 uint8_t language_driver) {
  if (fields.empty() || fields.size() > 255) {
    throw DbfError("A table needs between 1 and 255 fields.");
  }
  std::set<std::string> names;
  // Starts at 1 for the deletion flag that precedes the fields of each record. Fields of width 10
  // and 20 give a record length of 31.
  int record_length = 1;
  for (const FieldSpec& field : fields) {
    CheckField(field, names);
    record_length += field.width;
  }
  if (record_length > 65535) throw DbfError("Record too long.");
  // The last 1 is the terminator byte after the descriptors.
  const size_t header_length = dbf_header::kSize + field_descriptor::kSize * fields.size() + 1;

  // One byte more than the header, for the end-of-file mark. The zero fill also pads short field
  // names and leaves the record count at 0.
  std::vector<uint8_t> bytes(header_length + 1, 0);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  bytes[dbf_header::kVersion] = kLevel4Version;
  // tm_year counts from 1900, so 2024 is stored as 124; tm_mon counts from 0, hence the 1 added
  // below.
  bytes[dbf_header::kUpdateDate] = static_cast<uint8_t>(tm.tm_year);
  bytes[dbf_header::kUpdateDate + 1] = static_cast<uint8_t>(tm.tm_mon + 1);
  bytes[dbf_header::kUpdateDate + 2] = static_cast<uint8_t>(tm.tm_mday);
  StoreLe16(bytes, dbf_header::kHeaderLength, static_cast<uint16_t>(header_length));
  StoreLe16(bytes, dbf_header::kRecordLength, static_cast<uint16_t>(record_length));
  bytes[dbf_header::kLanguageDriver] = language_driver;
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::span<uint8_t> d = std::span<uint8_t>(bytes).subspan(
        dbf_header::kSize + field_descriptor::kSize * i, field_descriptor::kSize);
    for (size_t c = 0; c < fields[i].name.size(); ++c) {
      d[field_descriptor::kName + c] =
          static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(fields[i].name[c])));
    }
    d[field_descriptor::kType] =
        static_cast<uint8_t>(std::toupper(static_cast<unsigned char>(fields[i].type)));
    d[field_descriptor::kWidth] = static_cast<uint8_t>(fields[i].width);
    d[field_descriptor::kDecimals] = static_cast<uint8_t>(fields[i].decimals);
  }
  bytes[header_length - 1] = kHeaderTerminator;
  bytes[header_length] = kEndOfFile;

  const size_t slash = file_name.rfind('/');
  // The temporary file goes into the table's own directory because a hard link cannot cross file
  // systems.
  const std::string dir = slash == std::string::npos ? "." : file_name.substr(0, slash + 1);
  std::string temp = dir + "/.dbf-create-XXXXXX";
  // mkstemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
  std::vector<char> pattern(temp.begin(), temp.end());
  pattern.push_back('\0');
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) {
    throw DbfError(
        Format("Cannot create table \"%s\": %s.", file_name.c_str(), std::strerror(errno)));
  }
  UniqueFd guard(fd);
  temp = pattern.data();
  try {
    // A user table holds password hashes: for its owner's eyes only. mkstemp made it so.
    WriteAll(fd, bytes, file_name);
    // Synced before the link, so that the real name does not appear before the contents are on
    // disk.
    if (::fsync(fd) != 0) {
      throw DbfWriteError(Format("Error while writing occurred. (Disk full?) \"%s\": %s",
                                 file_name.c_str(), std::strerror(errno)));
    }
    // Unlike rename, link fails with EEXIST when the name is taken, which makes the check for an
    // existing table and the creation one atomic step.
    if (::link(temp.c_str(), file_name.c_str()) != 0) {
      const int err = errno;
      if (err == EEXIST) throw DbfError(Format("Table already exists: \"%s\".", file_name.c_str()));
      throw DbfError(
          Format("Cannot create table \"%s\": %s.", file_name.c_str(), std::strerror(err)));
    }
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  ::unlink(temp.c_str());
}

}  // namespace quillbox::dbf
