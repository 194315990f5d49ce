/*
 * Translates the language driver byte of a table into a code page number and tells whether text in
 * a code page needs translation. The list by code page is turned once into an array indexed by the
 * byte, so each look-up is a single access.
 */
#include "dbf/code_page.h"

#include <array>
#include <initializer_list>

namespace quillbox::dbf {
namespace {

struct CodePageBytes {
  int code_page;
  std::initializer_list<uint8_t> drivers;
};

const CodePageBytes kCodePages[] = {
    {437, {0x01, 0x09, 0x0B, 0x0D, 0x0F, 0x11, 0x15, 0x18, 0x19, 0x1B, 0x5E, 0x5F, 0x86}},
    {620, {0x69}},
    {737, {0x6A}},
    {850, {0x02, 0x0A, 0x0C, 0x0E, 0x10, 0x12, 0x14, 0x16, 0x1A, 0x1D, 0x25, 0x37, 0x60, 0x9C}},
    {852, {0x1F, 0x22, 0x23, 0x64, 0x87}},
    {857, {0x6B, 0x88}},
    {860, {0x24}},
    {861, {0x67}},
    {862, {0x85}},
    {863, {0x1C}},
    {865, {0x08, 0x17, 0x66}},
    {866, {0x26, 0x65}},
    {867, {0x20}},
    {868, {0x8E}},
    {874, {0x50, 0x7C}},
    {895, {0x68}},
    {932, {0x13, 0x56, 0x7B}},
    {936, {0x4D, 0x7A}},
    {949, {0x4E, 0x79}},
    {950, {0x4F, 0x78}},
    {1250, {0x9B, 0xC8}},
    {1251, {0xC9}},
    {1252, {0x03, 0x57, 0x58, 0x59, 0x61, 0x62}},
    {1253, {0xCB}},
    {1254, {0xCA}},
    {1255, {0x7D}},
    {1256, {0x7E}},
    {10000, {0x04}},
    {10006, {0x98}},
    {10007, {0x96}},
    {10029, {0x97}},
};

std::array<int, 256> BuildTable() {
  // Zero-filled, so a byte that no entry lists yields 0.
  std::array<int, 256> table{};
  for (const CodePageBytes& entry : kCodePages) {
    for (uint8_t driver : entry.drivers) table[driver] = entry.code_page;
  }
  return table;
}

}  // namespace

int LanguageDriverToCodePage(uint8_t language_driver) {
  // Built on the first call; a uint8_t index cannot leave the 256 entries. For example, 0x57 gives
  // 1252.
  static const std::array<int, 256> kTable = BuildTable();
  return kTable[language_driver];
}

TranslationMode TranslationModeFor(int code_page_in_use) {
  // 1252 gives NoneNeeded; another page, such as 1250, gives NoneAvailable.
  return code_page_in_use == kSystemCodePage ? TranslationMode::NoneNeeded
                                             : TranslationMode::NoneAvailable;
}

}  // namespace quillbox::dbf
