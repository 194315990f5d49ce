/*
 * Reads and writes a page's key count and entry numbers as little-endian integers, through
 * accessors that throw when an offset runs past the page.
 */
#include "dbf/index_page.h"

#include <algorithm>

#include "dbf/little_endian.h"

namespace quillbox::dbf {

int MdxPage::NumEntries() const {
  return static_cast<int>(std::min<uint32_t>(LoadLe32(data_, kKeyCount), 0xFFFF));
}

void MdxPage::SetNumEntries(int n) { StoreLe32(data_, kKeyCount, static_cast<uint32_t>(n)); }

uint32_t MdxPage::Number(int i) const { return LoadLe32(data_, EntryOffset(i) + kEntryNumber); }

void MdxPage::SetNumber(int i, uint32_t value) {
  StoreLe32(data_, EntryOffset(i) + kEntryNumber, value);
}

bool MdxPage::IsInner() const {
  const int n = NumEntries();
  // The bound is tested first because a full leaf has no spare slot to hold the 0.
  return n < layout_.max_entries && Number(n) != 0;
}

}  // namespace quillbox::dbf
