#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quillbox::dbf {

class DbfFile;

// A tag's key expression, as far as this engine evaluates one: a field name, or
// character fields joined by "+". The key of a record is those fields' bytes straight
// from the record, one after the other, with no trimming or conversion.
class IndexExpression {
 public:
  static constexpr int kMaxKeyLength = 100;

  // Parses `text` against the fields of `table` (none when null). Throws DbfError with
  // the reason when the expression names an unknown field, a field that cannot be
  // indexed, or gives an empty or too long key.
  static IndexExpression Parse(const std::string& text, const DbfFile* table);

  // Bytes of the key the expression gives.
  int KeyLength() const { return key_len_; }
  // The key of a record, filled with spaces (or cut) to key_len bytes.
  std::vector<uint8_t> KeyOf(const uint8_t* record, int key_len) const;

 private:
  struct KeyPart {
    int offset;
    int width;
  };

  std::vector<KeyPart> parts_;
  int key_len_ = 0;
};

}  // namespace quillbox::dbf
