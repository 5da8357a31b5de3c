#!/usr/bin/env bash
# The installed application as a desktop uses it: cmake --install into a
# DESTDIR (every folder holding a program writable by its owner alone), the
# README's set-up in that tree, the file type and the launcher registered
# there, packages made by the installed korvella-pack, opened as a file
# manager opens them, with the settings from the settings file that the
# programs' folder links to; the window answering while a large database
# is compacted, and a Cancel stopping that; and a settings error shown in a
# message box when no terminal is there to show it.
# Usage (under an X server, e.g. xvfb-run -a): desktop_e2e.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1
source=$2
scratch=$(mktemp -d "${TEST_TMPDIR:-/tmp}/desktop_e2e.XXXXXX")
installer_pid=
cleanup() {
  [ -n "$installer_pid" ] && kill "$installer_pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "desktop_e2e: $*" >&2; exit 1; }

# The window, not the offscreen platform the unit tests use.
unset QT_QPA_PLATFORM KORVELLA_DB_PASSWORD KORVELLA_DB_PASSWORD_FILE \
  KORVELLA_KEY_TEXT_U KORVELLA_KEY_TEXT_R KORVELLA_CODEPAGE KORVELLA_UI
[ -n "${DISPLAY-}" ] || fail "needs an X display"

DESTDIR="$scratch/root" cmake --install "$build" --prefix /usr >/dev/null
prefix=$scratch/root/usr
app=$prefix/lib/korvella
etc=$scratch/root/etc/korvella
data=$scratch/root/var/lib/korvella
# No folder of the tree may be written by anyone but its owner, whatever
# the umask of whoever installs: the programs' folder least of all.
writable=$(find "$scratch/root" -type d -perm /022)
[ -z "$writable" ] || fail "folders others may write: $writable"
[ "$(stat -c %a "$app")" = 755 ] || fail "$app is $(stat -c %a "$app")"
[ "$(readlink -m "$app/korvella.conf")" = "$etc/korvella.conf" ] &&
  [ "$(readlink -m "$app/korvella.accdb")" = "$data/korvella.accdb" ] ||
  fail "the programs' folder does not link to the settings and the data"
export PATH="$prefix/bin:$PATH"
export XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_DATA_DIRS="$prefix/share:/usr/share"
export XDG_CONFIG_HOME="$scratch/home/.config" XDG_CURRENT_DESKTOP=GNOME
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"
update-mime-database "$prefix/share/mime"
update-desktop-database "$prefix/share/applications"
desktop=$prefix/share/applications/korvella-install.desktop
desktop-file-validate "$desktop" || fail "the launcher is not valid"
MANPATH="$prefix/share/man" man -w korvella-install >/dev/null ||
  fail "man finds no korvella-install page"

# The README's set-up, in this tree: the template completed, the data
# folder the group's (here: the test user's own group), the database.
key_u='{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}'
grep -q '^#KORVELLA_KEY_TEXT_U=' "$etc/korvella.conf" ||
  fail "the settings file's template is not in $etc"
cat >>"$etc/korvella.conf" <<CONF
KORVELLA_DB_PASSWORD=desktop-e2e-password
KORVELLA_KEY_TEXT_U=$key_u
CONF
chmod 0640 "$etc/korvella.conf"
install -d -m 2775 "$data"
korvella-db init "$data/korvella.accdb" >/dev/null
chmod 0660 "$data/korvella.accdb"
# What the tree holds, no more, whatever installs it again.
conf_before=$(cat "$etc/korvella.conf")
DESTDIR="$scratch/root" cmake --install "$build" --prefix /usr >/dev/null
[ "$(cat "$etc/korvella.conf")" = "$conf_before" ] ||
  fail "installing again replaced the settings file"

# Packages as a producer makes them, in a folder with a space in its name.
xml=$scratch/dictionary.xml
mkdir "$scratch/My Dictionaries"
plain="$scratch/My Dictionaries/plain one.kdic"
scrambled="$scratch/My Dictionaries/scrambled one.kdic"
sed 's/DictionaryName="[^"]*"/DictionaryName="Desktop Plain"/' \
  "$source/samples/french-english.xml" >"$xml"
korvella-pack "$xml" "$plain"
sed -i 's/DictionaryName="[^"]*"/DictionaryName="Desktop Scrambled"/' "$xml"
# korvella-pack takes the key text from the settings file, as the installer.
korvella-pack "$xml" "$scrambled" --scramble U --suffix De2e0 ||
  fail "korvella-pack did not take the key text from the settings file"

for package in "$plain" "$scrambled"; do
  type=$(xdg-mime query filetype "$package")
  [ "$type" = application/x-korvella-dictionary ] ||
    fail "xdg-mime names $package $type"
  gio info -a standard::content-type "$package" |
    grep -q 'standard::content-type: application/x-korvella-dictionary' ||
    fail "gio names $package otherwise"
done
[ "$(xdg-mime query default application/x-korvella-dictionary)" = \
  korvella-install.desktop ] || fail "the launcher does not open the type"

installed() { korvella-db list "$app/korvella.accdb" | grep -c "	$1	" || true; }

# A file manager's double click: gio launches the entry with the file.
gio launch "$desktop" "$scrambled"
for _ in $(seq 200); do
  [ "$(installed 'Desktop Scrambled')" = 1 ] && break
  sleep 0.1
done
[ "$(installed 'Desktop Scrambled')" = 1 ] ||
  fail "gio launch did not install the scrambled package"
# It goes on compacting after the rows are in: the next run would find the
# database locked.
for _ in $(seq 200); do
  pgrep -f -- "$scrambled" >/dev/null || break
  sleep 0.1
done
! pgrep -f -- "$scrambled" >/dev/null || fail "the launched installer does not end"

# The entry's Exec line with the file, for its exit code.
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
read -r -a command <<<"${exec_line/\%f/}"
status=0
timeout 60 "${command[@]}" "$plain" || status=$?
[ "$status" = 0 ] || fail "the Exec line ended with $status"
[ "$(installed 'Desktop Plain')" = 1 ] || fail "the plain package is not in"
rows=$(korvella-db list "$app/korvella.accdb" | awk -F'\t' '$2 == "Desktop Plain" { print $4 }')
entries=$(grep -c '<Entry ' "$xml")
[ "$rows" = "$entries" ] || fail "$rows meaning rows, not $entries"

# Once more: the window shows, with the question about the existing name.
"${command[@]}" "$plain" &
installer_pid=$!
seen=false
for _ in $(seq 200); do
  windows=$(xwininfo -root -tree 2>/dev/null || true)
  if grep -q '"Please Wait..."' <<<"$windows" &&
     grep -q '"Add Korvella Dictionary"' <<<"$windows"; then
    seen=true
    break
  fi
  sleep 0.1
done
$seen || fail "the window and its question did not show"
kill "$installer_pid"
wait "$installer_pid" 2>/dev/null || true
installer_pid=
[ "$(installed 'Desktop Plain')" = 1 ] || fail "the plain dictionary is lost"

# Wait until the window titled $1 is there (true) or $2 tenths of a second
# pass; prints its id.
window_of() {
  for _ in $(seq "$2"); do
    id=$(xwininfo -root -tree 2>/dev/null | grep -F "\"$1\": (" | awk '{ print $1; exit }')
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.1
  done
  return 1
}

# A small import into a large database with much to compact. The window
# answers the desktop's pings all along, compaction included (a desktop
# offers to kill a window that leaves them unanswered); a Cancel during
# compaction stops it: a Notice, exit 130, the import whole, the database
# as committed and not compacted.
sql() {  # SQL: on the installed database, one value a line
  # (a later SQLCipher answers the key with "ok").
  printf '%s\n' "PRAGMA key = 'desktop-e2e-password';" ".timeout 5000" \
    "$1" | sqlcipher -batch "$data/korvella.accdb" | { grep -v '^ok$' || true; }
}
sql "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n
                             WHERE i < 200000)
       INSERT INTO words SELECT printf('slow %d %.150c', i, 'x'), 'xx', 0, 0
       FROM n;
     DELETE FROM words WHERE language = 'xx' AND rowid % 2 = 0;" >/dev/null
[ "$(sql 'PRAGMA freelist_count;')" -gt 1000 ] || fail "the large database has nothing to compact"
cp "$data/korvella.accdb" "$scratch/large.accdb"
slow=$scratch/slow.kdic
sed 's/DictionaryName="[^"]*"/DictionaryName="Desktop Slow"/' \
  "$source/samples/french-english.xml" >"$scratch/slow.xml"
korvella-pack "$scratch/slow.xml" "$slow"
slow_entries=$(grep -c '<Entry ' "$scratch/slow.xml")
slow_rows() { korvella-db list "$app/korvella.accdb" | awk -F'\t' '$2 == "Desktop Slow" { print $4 }'; }

"${command[@]}" "$slow" &
installer_pid=$!
window=$(window_of "Please Wait..." 200) || fail "the window did not show"
pings=$("$build/tests/desktop/window_ping" "$window" "$installer_pid")
status=0
wait "$installer_pid" || status=$?
installer_pid=
[ "$status" = 0 ] || fail "the slow install ended with $status"
read -r _ answered _ longest <<<"$pings"
[ "$answered" -ge 10 ] ||
  fail "$answered pings answered: the run was too short to show anything ($pings)"
[ "$longest" -le "${KORVELLA_PING_LIMIT_MS:-500}" ] ||
  fail "the window left a ping unanswered for $longest ms ($pings)"
[ "$(sql 'PRAGMA freelist_count;')" = 0 ] || fail "the slow install did not compact"
[ "$(slow_rows)" = "$slow_entries" ] || fail "the slow install stored $(slow_rows) rows"

cp "$scratch/large.accdb" "$data/korvella.accdb"
"${command[@]}" "$slow" &
installer_pid=$!
window=$(window_of "Please Wait..." 200) || fail "the window did not show"
# Compaction holds the database's lock from its start to its end, for
# seconds, the import's commits for milliseconds. The plain SQLite shell,
# without the key, tells a held lock from a database it cannot read.
locked() {
  local said
  said=$(echo 'SELECT count(*) FROM sqlite_master;' |
    sqlite3 -batch "$data/korvella.accdb" 2>&1 || true)
  [[ $said == *"database is locked"* ]]
}
since=
held=false
for _ in $(seq 1000); do
  if locked; then
    [ -n "$since" ] || since=$(date +%s%N)
    if [ $(($(date +%s%N) - since)) -ge 300000000 ]; then
      held=true
      break
    fi
  else
    since=
  fi
  sleep 0.01
done
$held || fail "compaction was never seen holding the database"
xdotool windowfocus --sync "$window" key alt+c
# The run says what it left (the whole import, not compacted) and ends at OK.
notice=$(window_of "Notice" 200) ||
  fail "a Cancel during compaction showed no Notice"
xdotool windowfocus --sync "$notice" key Return
timeout 20 tail --pid="$installer_pid" -f /dev/null ||
  fail "a Cancel during compaction did not end the run"
status=0
wait "$installer_pid" || status=$?
installer_pid=
[ "$status" = 130 ] || fail "a Cancel during compaction ended with $status, not 130"
[ ! -e "$data/korvella.accdb-journal" ] || fail "the cancelled compaction left its journal"
korvella-db check "$app/korvella.accdb" >"$scratch/check.out" ||
  fail "the database is not sound: $(cat "$scratch/check.out")"
[ "$(slow_rows)" = "$slow_entries" ] || fail "after the Cancel $(slow_rows) rows are stored"
[ "$(sql 'PRAGMA freelist_count;')" -gt 1000 ] ||
  fail "the database was compacted despite the Cancel"

# A settings error, started as a file manager starts the installer: no
# terminal on standard error. The report shows in a message box (and goes
# to standard error), the progress window never opens, and closing the box
# ends the run with 1.
chmod 0644 "$etc/korvella.conf"
"${command[@]}" "$plain" </dev/null >/dev/null 2>"$scratch/no-terminal.err" &
installer_pid=$!
box=$(window_of "Add Korvella Dictionary" 200) ||
  fail "no message box showed the settings error: $(cat "$scratch/no-terminal.err")"
! window_of "Please Wait..." 1 >/dev/null || fail "the progress window opened"
xdotool windowfocus --sync "$box" key Return
status=0
timeout 20 tail --pid="$installer_pid" -f /dev/null || fail "closing the box did not end the run"
wait "$installer_pid" || status=$?
installer_pid=
[ "$status" = 1 ] || fail "the settings error ended with $status, not 1"
grep -q "^Error 75: settings file $app/korvella.conf holds the database password and may be read by every user" \
  "$scratch/no-terminal.err" || fail "standard error had: $(cat "$scratch/no-terminal.err")"
chmod 0640 "$etc/korvella.conf"

# KORVELLA_UI=window in the settings file binds as in the environment.
echo "KORVELLA_UI=window" >>"$etc/korvella.conf"
status=0
env -u DISPLAY korvella-install "$plain" </dev/null >/dev/null 2>"$scratch/ui.err" || status=$?
[ "$status" = 1 ] && grep -q "settings file $app/korvella.conf: KORVELLA_UI is \"window\", but the window cannot be shown" "$scratch/ui.err" ||
  fail "KORVELLA_UI=window in the file without a display gave $status: $(cat "$scratch/ui.err")"
echo "desktop_e2e: tree, type, launcher and settings file work; both packages installed; the window answers during compaction, and a Cancel stops it; a settings error shows in a box"
