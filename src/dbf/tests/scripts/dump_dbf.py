"""Prints every record of a dBase table as an independent reader (dbfread) sees it.

One line per record: "*" or " " (deleted or live), then the character fields' raw
bytes up to the first NUL and without trailing spaces, separated by 0x1F (text ends
at a NUL byte for the engine too). Raw bytes avoid any code-page
guesswork: the engine does not convert text either.
"""
import sys

import dbfread

table = dbfread.DBF(sys.argv[1], raw=True, load=True, ignore_missing_memofile=True)
names = [f.name for f in table.fields if f.type == 'C']
out = sys.stdout.buffer
for deleted, records in ((b' ', table.records), (b'*', table.deleted)):
    for record in records:
        out.write(deleted + b'\x1f'.join(record[n].split(b'\0')[0].rstrip(b' ') for n in names) + b'\n')
