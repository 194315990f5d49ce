#pragma once

#include <cstdint>
#include <string>

namespace quillbox::dbf {

enum TIndexOption : uint32_t {
  ixPrimary = 1u << 0,
  ixUnique = 1u << 1,
  ixDescending = 1u << 2,
  ixCaseInsensitive = 1u << 3,
  ixExpression = 1u << 4,
  ixNonMaintained = 1u << 5,
};
using TIndexOptions = uint32_t;

enum TSearchKeyType { stEqual, stGreaterEqual, stGreater };
enum TIndexUniqueType { iuNormal, iuUnique, iuDistinct };
enum TIndexModifyMode { mmNormal, mmDeleteRecall };
enum TIndexUpdateMode { umAll, umCurrent };

enum TXBaseVersion { xUnknown, xBaseIII, xBaseIV, xBaseV, xFoxPro, xBaseVII, xVisualFoxPro };

// One index the dataset keeps open: a tag of the production index (IndexFile without
// an extension) on the key expression SortField.
struct TDbfIndexDef {
  std::string IndexFile;
  std::string SortField;
  TIndexOptions Options = 0;
  bool Temporary = false;
};

}  // namespace quillbox::dbf
