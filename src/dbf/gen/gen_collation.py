#!/usr/bin/env python3
"""Generates collation_tables.inc: the 256-entry key weight tables of the index.

Each table gives every byte value of a code page a weight; index keys compare
position by position by weight. Two families:

  DB...  weights are unique (equal keys are equal byte for byte) and letter case
         matters. The Windows drivers order NUL, space, other control bytes,
         punctuation and symbols, digits, then letters, each lower-case letter
         directly before its upper-case form and accented forms after the plain
         letter. The DOS drivers keep the 7-bit range in byte order (which is how
         their files are found to be ordered) and place each accented letter
         directly after its plain letter of the same case.
  FOX... letters weigh the same as their other-case form, so keys that differ only
         in letter case are equal; accented letters follow their plain letter.

Run: python3 gen_collation.py > ../collation_tables.inc
"""
import unicodedata

SPECIAL_BASE = {'ß': 's', 'æ': 'a', 'œ': 'o', 'ø': 'o', 'ð': 'd', 'ı': 'i', 'ł': 'l',
                'đ': 'd', 'ħ': 'h', 'ŀ': 'l', 'ŧ': 't', 'ƒ': 'f'}
FOX_ALIKE = {'\u201e': '"', '\u201c': '"', '\u201d': '"', '\u00ab': '"', '\u00bb': '"',
             '\u201a': "'", '\u2039': "'", '\u2018': "'", '\u2019': "'", '\u203a': "'",
             '\u2013': '-', '\u2014': '-', '\u00ad': '-',
             '\u00b9': '1', '\u00b2': '2', '\u00b3': '3'}


def decode(codepage, b):
    try:
        return bytes([b]).decode(codepage)
    except UnicodeDecodeError:
        return None


def letter_base(ch):
    """(base letter a-z or None, plain?) for a letter."""
    low = ch.lower()
    if low in SPECIAL_BASE:
        return SPECIAL_BASE[low], False
    decomposed = unicodedata.normalize('NFKD', low)
    base = decomposed[0] if decomposed else low
    if 'a' <= base <= 'z':
        return base, len(decomposed) == 1 and low == base
    return None, False


def is_letter(ch):
    return ch is not None and unicodedata.category(ch).startswith('L')


def rank(keys):
    """Dense ranks: equal keys get equal weights."""
    order = sorted(set(keys))
    index = {k: i for i, k in enumerate(order)}
    assert len(order) <= 256
    return [index[k] for k in keys]


def db_windows(codepage):
    keys = []
    for b in range(256):
        ch = decode(codepage, b)
        if b == 0:
            key = (0,)
        elif ch == ' ':
            key = (1,)
        elif ch is None or unicodedata.category(ch).startswith('C'):
            key = (2, b)
        elif ch.isdigit() and '0' <= ch <= '9':
            key = (4, ch, b)
        elif is_letter(ch):
            base, plain = letter_base(ch)
            if base is None:
                key = (6, ch.lower(), ch.isupper(), b)
            else:
                key = (5, base, not plain, unicodedata.normalize('NFKD', ch.lower()),
                       ch.isupper(), b)
        else:
            key = (3, b)
        keys.append(key)
    return rank(keys)


def db_dos(codepage):
    keys = []
    for b in range(256):
        ch = decode(codepage, b)
        if b < 0x80:
            key = (b, 0, '', b)
        elif is_letter(ch):
            base, _ = letter_base(ch)
            if base is None:
                key = (0x100, 0, '', b)
            else:
                anchor = ord(base.upper() if ch.isupper() else base)
                key = (anchor, 1, unicodedata.normalize('NFKD', ch.lower()), b)
        else:
            key = (0x100, 0, '', b)
        keys.append(key)
    return rank(keys)


def fox(codepage, variant):
    keys = []
    for b in range(256):
        ch = decode(codepage, b)
        if ch in FOX_ALIKE:
            ch = FOX_ALIKE[ch]
        if b == 0:
            key = (0,)
        elif ch in (' ', '\t'):
            key = (2,)
        elif ch is None and b < 0x80 or (ch is not None and unicodedata.category(ch) == 'Cc'):
            key = (1,)
        elif ch is None:
            key = (7, b)
        elif '0' <= ch <= '9':
            key = (4, ch)
        elif is_letter(ch):
            low = ch.lower()
            if variant == 'de' and low in ('æ', 'œ'):
                low = {'æ': 'ä', 'œ': 'ö'}[low]
            if variant == 'no' and low in 'æäøöå':
                key = (5, '{', 'æäøöå'.index(low))
            else:
                base, plain = letter_base(low)
                if base is None:
                    key = (6, low)
                elif plain:
                    key = (5, base, 0)
                else:
                    key = (5, base, 1, unicodedata.normalize('NFKD', low))
        else:
            key = (3, ord(ch))
        keys.append(key)
    return rank(keys)


def emit(name, weights):
    print(f'constexpr uint8_t {name}[256] = {{')
    for row in range(0, 256, 16):
        print('    ' + ', '.join(f'{w:3d}' for w in weights[row:row + 16]) + ',')
    print('};')
    print()


TABLES = [
    ('kDbWinWe0', db_windows('cp1252')),
    ('kDbDos437', db_dos('cp437')),
    ('kDbDos850', db_dos('cp850')),
    ('kDbDos852', db_dos('cp852')),
    ('kDbDos857', db_dos('cp857')),
    ('kDbDos860', db_dos('cp860')),
    ('kDbDos862', db_dos('cp862')),
    ('kDbDos863', db_dos('cp863')),
    ('kDbDos865', db_dos('cp865')),
    ('kDbDos866', db_dos('cp866')),
    ('kFoxDeWin', fox('cp1252', 'de')),
    ('kFoxNoWin', fox('cp1252', 'no')),
    ('kFoxDe437', fox('cp437', 'de')),
    ('kFoxNo437', fox('cp437', 'no')),
    ('kFoxNo850', fox('cp850', 'no')),
    ('kFoxCzWin', fox('cp1250', 'cz')),
    # Kamenicky (895) has no codec here: its 7-bit range folds case, the rest keeps
    # byte order after the letters.
    ('kFoxCz895', fox('ascii', 'cz')),
]

print('// Generated by gen/gen_collation.py; do not edit by hand.')
print()
for name, weights in TABLES:
    emit(name, weights)
