#!/bin/sh
# Drives quillbox-users like run-demo does and reads the result with an independent
# dBase reader.
set -eu
tool=$1
python=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

"$tool" --dir "$dir" init >/dev/null
[ -f "$dir/quillboxuser.dbf" ] || fail "no table"
[ -f "$dir/quillboxuser.mdx" ] || fail "no index"
"$tool" --dir "$dir" init 2>/dev/null && fail "init replaced an existing table"

printf 's3cret pass\n' | "$tool" --dir "$dir" add demo --home demo/home --name "Demo User" --rights all >/dev/null
printf 'other\n' | "$tool" --dir "$dir" add guest --home /srv/guest >/dev/null
printf 'x\n' | "$tool" --dir "$dir" add demo --home /x 2>/dev/null && fail "duplicate user added"
"$tool" --dir "$dir" add nopass --home /x </dev/null 2>/dev/null && fail "added without password"
"$tool" --dir "$dir" add --home /x 2>/dev/null </dev/null && fail "added without name"

got=$("$python" - "$dir/quillboxuser.dbf" <<'PY'
import sys, dbfread
for r in dbfread.DBF(sys.argv[1], encoding='cp1252'):
    print('|'.join(str(r[k]) for k in ('ID', 'USERNAME', 'PASSWORD', 'NAME', 'HOMEDIR', 'CANDELDIR', 'CANDOWNL')))
PY
)
expected='1|demo|s3cret pass|Demo User|demo/home|True|True
2|guest|other||/srv/guest|False|False'
[ "$got" = "$expected" ] || fail "table holds: $got"
echo "1 passed, 0 failed"
