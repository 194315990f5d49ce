"""Prints the records a user-table fixture's JSON describes, in file order, as
"*" or " ", then ID, USERNAME, PASSWORD, NAME, HOMEDIR and the six rights ("True" or
"False"), separated by 0x1F, text in the table's code page."""
import json
import sys

CODEPAGES = {0x57: 'cp1252', 0x61: 'cp1252', 0x02: 'cp850'}
description = json.load(open(sys.argv[1], encoding='utf-8'))
codepage = CODEPAGES[int(description['language_driver'], 16)]
out = sys.stdout.buffer
for record in description['records']:
    deleted = isinstance(record, dict) and record.get('deleted', False)
    values = record['values'] if isinstance(record, dict) else record
    text = [str(v) if not isinstance(v, bool) else ('True' if v else 'False') for v in values]
    out.write((b'*' if deleted else b' ') + b'\x1f'.join(t.encode(codepage) for t in text) + b'\n')
