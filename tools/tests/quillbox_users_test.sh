#!/bin/sh
# Drives quillbox-users like run-demo does and reads the result with an independent
# dBase reader.
set -eu
tool=$1
python=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
# Homes must be existing directories.
x="$dir/x"
mkdir -p "$x" "$dir/srv/demo" "$dir/srv/guest" "$dir/srv/g2"

"$tool" --dir "$dir" init >/dev/null
[ -f "$dir/quillboxuser.dbf" ] || fail "no table"
[ -f "$dir/quillboxuser.mdx" ] || fail "no index"
"$tool" --dir "$dir" init 2>/dev/null && fail "init replaced an existing table"
# init keeps the cost it measured; new passwords take the cost the file names.
grep -q '^CostoPassword=\([4-9]\|1[01]\)$' "$dir/quillbox.ini" || fail "init kept no password cost"
password_of() {
  "$python" -c "import dbfread,sys; print([r['PASSWORD'] for r in dbfread.DBF(sys.argv[1]) if r['USERNAME']==sys.argv[2]][0])" "$dir/quillboxuser.dbf" "$1"
}
sed -i 's/^CostoPassword=.*/CostoPassword=4/' "$dir/quillbox.ini"
printf 'pw\n' | "$tool" --dir "$dir" add cheap --home "$x" >/dev/null
sed -i 's/^CostoPassword=.*/CostoPassword=5/' "$dir/quillbox.ini"
printf 'pw\n' | "$tool" --dir "$dir" add dear --home "$x" >/dev/null
cheap=$(password_of cheap | cut -d'$' -f3)
dear=$(password_of dear | cut -d'$' -f3)
[ -n "$cheap" ] && [ "$cheap" != "$dear" ] || fail "cost 5 made the parameters of cost 4 ($cheap, $dear)"
"$tool" --dir "$dir" del cheap >/dev/null
"$tool" --dir "$dir" del dear >/dev/null

printf 's3cret pass\n' | "$tool" --dir "$dir" add demo --home "$dir/srv/demo" --name "Demo User" --rights all >/dev/null
printf 'other\n' | "$tool" --dir "$dir" add guest --home "$dir/srv/guest" >/dev/null
printf 'x\n' | "$tool" --dir "$dir" add demo --home "$x" 2>/dev/null && fail "duplicate user added"
"$tool" --dir "$dir" add nopass --home "$x" </dev/null 2>/dev/null && fail "added without password"
"$tool" --dir "$dir" add --home "$x" 2>/dev/null </dev/null && fail "added without name"
printf '\n' | "$tool" --dir "$dir" add empty --home "$x" 2>/dev/null && fail "added an empty password"
for home in "" "relative/home" "./home" "$dir/missing" " $x" "$x " "$dir/quillboxuser.dbf"; do
  printf 'pw\n' | "$tool" --dir "$dir" add rel --home "$home" 2>/dev/null && fail "added home '$home'"
done
# A name longer than the field is refused, never cut to the 20 characters it starts with.
printf 'pw\n' | "$tool" --dir "$dir" add abcdefghijklmnopqrst --home "$x" >/dev/null
for command in "set abcdefghijklmnopqrstu --grant candownl" "del abcdefghijklmnopqrstu"; do
  # shellcheck disable=SC2086
  "$tool" --dir "$dir" $command 2>/dev/null && fail "$command reached a cut name"
done
printf 'pw\n' | "$tool" --dir "$dir" add abcdefghijklmnopqrstu --home "$x" 2>/dev/null && fail "added a long name"
"$tool" --dir "$dir" del abcdefghijklmnopqrst >/dev/null
# Names go into the table's code page (1252), so other readers see the same name; a
# character it lacks is refused.
printf 'pw\n' | "$tool" --dir "$dir" add 'José' --home "$x" --name 'Zoë €uro' >/dev/null
printf 'pw\n' | "$tool" --dir "$dir" add 'Łukasz' --home "$x" 2>/dev/null && fail "stored a name cp1252 lacks"
names=$("$python" -c "import dbfread,sys; print([(r['USERNAME'], r['NAME']) for r in dbfread.DBF(sys.argv[1], encoding='cp1252')])" "$dir/quillboxuser.dbf")
[ "$names" = "[('demo', 'Demo User'), ('guest', ''), ('José', 'Zoë €uro')]" ] || fail "names read as $names"
"$tool" --dir "$dir" set 'José' --grant candownl >/dev/null || fail "set by a UTF-8 name"
"$tool" --dir "$dir" del 'José' >/dev/null

got=$("$python" - "$dir/quillboxuser.dbf" <<'PY'
import sys, dbfread
for r in dbfread.DBF(sys.argv[1], encoding='cp1252'):
    pw = r['PASSWORD']
    kind = 'yescrypt' if pw.startswith('$y$') else 'bcrypt' if pw.startswith('$2b$') else pw
    print('|'.join([str(r['ID']), r['USERNAME'], kind] +
                   [str(r[k]) for k in ('NAME', 'HOMEDIR', 'CANDELDIR', 'CANDOWNL')]))
PY
)
expected="1|demo|yescrypt|Demo User|$dir/srv/demo|True|True
2|guest|yescrypt||$dir/srv/guest|False|False"
[ "$got" = "$expected" ] || fail "table holds: $got"

# Rights, home and name change; the password changes to a new hash.
"$tool" --dir "$dir" set guest --grant candownl,canchgdir --home "$dir/srv/g2" --name "G" >/dev/null
"$tool" --dir "$dir" set demo --revoke canupload >/dev/null
"$tool" --dir "$dir" set nobody --grant candownl 2>/dev/null && fail "set a missing user"
"$tool" --dir "$dir" set guest --grant flying 2>/dev/null && fail "accepted an unknown right"
"$tool" --dir "$dir" set guest --home "$dir/missing" 2>/dev/null && fail "set a missing home"
printf 'pw\n' | "$tool" --dir "$dir" add GUEST --home "$x" 2>/dev/null && fail "added a second spelling of guest"
before=$("$python" -c "import dbfread,sys; print([r['PASSWORD'] for r in dbfread.DBF(sys.argv[1]) if r['USERNAME']=='guest'][0])" "$dir/quillboxuser.dbf")
printf 'new secret\n' | "$tool" --dir "$dir" passwd guest >/dev/null
after=$("$python" -c "import dbfread,sys; print([r['PASSWORD'] for r in dbfread.DBF(sys.argv[1]) if r['USERNAME']=='guest'][0])" "$dir/quillboxuser.dbf")
[ "$before" != "$after" ] || fail "passwd left the hash alone"

listing=$("$tool" --dir "$dir" list)
echo "$listing" | grep -q 's3cret\|new secret\|\$y\$' && fail "list shows a password"
echo "$listing" | grep -q "^1 *demo *dfm-wc  *Demo User *$dir/srv/demo\$" || fail "list: $listing"
echo "$listing" | grep -q "^2 *guest *----wc  *G *$dir/srv/g2\$" || fail "list: $listing"

"$tool" --dir "$dir" del guest >/dev/null
"$tool" --dir "$dir" list | grep -q guest && fail "deleted user still listed"
printf 'again\n' | "$tool" --dir "$dir" add guest --home "$dir/srv/guest" >/dev/null || fail "name not free after del"
echo "1 passed, 0 failed"
