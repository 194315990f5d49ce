/*
 * Turns a tag's key expression into a list of record slices and cuts keys out of records with it.
 * Parse splits the text at the plus signs, looks each name up in the table and adds up the field
 * widths; KeyOf then copies the slices in the same order. Bad expressions are refused in Parse, so
 * KeyOf makes no checks and relies on a record laid out like that table's.
 */
#include "dbf/index_expression.h"

#include <algorithm>
#include <cctype>

#include "dbf/dbf_error.h"
#include "dbf/dbf_file.h"
#include "dbf/text_util.h"

namespace quillbox::dbf {
namespace {

std::vector<std::string> SplitAtPlus(const std::string& text) {
  std::vector<std::string> names;
  size_t start = 0;
  for (;;) {
    const size_t plus = text.find('+', start);
    // With no further plus, npos as the length takes the rest of the text. "LAST+" gives "LAST"
    // and an empty name, which IsPlainName then refuses.
    names.push_back(Trim(text.substr(start, plus == std::string::npos ? plus : plus - start)));
    if (plus == std::string::npos) return names;
    start = plus + 1;
  }
}

bool IsPlainName(const std::string& name) {
  // isalnum is undefined for negative values, which a plain char above 127 can be, hence the cast.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

}  // namespace

IndexExpression IndexExpression::Parse(const std::string& text, const DbfFile* table) {
  const std::vector<std::string> names = SplitAtPlus(Upper(Trim(text)));
  IndexExpression expression;
  for (const std::string& name : names) {
    const bool plain = IsPlainName(name);
    const FieldDef* field = plain && table ? table->GetFieldInfo(name) : nullptr;
    if (field == nullptr) {
      if (!plain) throw DbfError(Format("Invalid index expression \"%s\".", text.c_str()));
      throw DbfError(Format("Index based on unknown field \"%s\".", name.c_str()));
    }
    switch (field->field_type_) {
      case FieldType::String:
        break;
      case FieldType::Smallint:
      case FieldType::Integer:
      case FieldType::Largeint:
      case FieldType::Float:
      case FieldType::Boolean:
      case FieldType::Date:
        // This group of types ends in an error either way; the tests just choose the message.
        if (names.size() > 1) {
          throw DbfError(Format("Invalid index expression \"%s\".", text.c_str()));
        }
        if (field->field_type_ == FieldType::Boolean || field->field_type_ == FieldType::Date) {
          throw DbfError("Invalid index type: can only be string or float.");
        }
        // Numeric tags use a packed decimal key that this engine does not write.
        throw DbfError(Format("Numeric index keys are not supported (\"%s\").", name.c_str()));
      default:
        throw DbfError(
            Format("Field \"%s\" is an invalid field type to base index on.", name.c_str()));
    }
    expression.parts_.push_back({field->offset_, field->size_});
    expression.key_len_ += field->size_;
  }
  if (expression.key_len_ == 0) {
    throw DbfError(Format("Index key of \"%s\" is empty.", text.c_str()));
  }
  if (expression.key_len_ > kMaxKeyLength) {
    throw DbfError(Format("Index result for \"%s\" too long, >100 characters (%d).", text.c_str(),
                          expression.key_len_));
  }
  return expression;
}

std::vector<uint8_t> IndexExpression::KeyOf(const uint8_t* record, int key_len) const {
  std::vector<uint8_t> key;
  key.reserve(static_cast<size_t>(key_len));
  for (const KeyPart& part : parts_) {
    key.insert(key.end(), record + part.offset, record + part.offset + part.width);
  }
  // Fields of 10 and 5 bytes give 15: a key_len of 20 adds five spaces, one of 12 drops the last
  // three bytes.
  key.resize(static_cast<size_t>(key_len), ' ');
  return key;
}

}  // namespace quillbox::dbf
