#pragma once

#include <cstdint>
#include <string>

#include "base/flags.h"

namespace quillbox::dbf {

enum class IndexOption : uint32_t {
  Primary = 1u << 0,
  Unique = 1u << 1,
  Descending = 1u << 2,
  CaseInsensitive = 1u << 3,
  Expression = 1u << 4,
  NonMaintained = 1u << 5,
};
using IndexOptions = Flags<IndexOption>;
constexpr IndexOptions operator|(IndexOption a, IndexOption b) noexcept {
  return IndexOptions(a) | b;
}

enum class SearchKeyType { Equal, GreaterEqual, Greater };
enum class IndexUniqueType { Normal, Unique, Distinct };

enum class XBaseVersion { Unknown, DBase3, DBase4, FoxPro, DBase7, VisualFoxPro };

// One index the dataset keeps open: a tag of the production index (IndexFile without
// an extension) on the key expression SortField.
struct IndexDef {
  std::string index_file_;
  std::string sort_field_;
  IndexOptions options_;
  bool temporary_ = false;
};

}  // namespace quillbox::dbf
