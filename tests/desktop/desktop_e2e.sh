#!/usr/bin/env bash
# The installed application as a desktop uses it: cmake --install into a
# DESTDIR, the file type and the launcher registered in that tree, packages
# made by the installed korvella-pack, opened as a file manager opens them,
# with the settings from the settings file beside the installer.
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

# The deployment's settings, in their documented home.
key_u='{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}'
cat >"$app/korvella.conf" <<CONF
# korvella.conf: read by korvella-install and korvella-db
KORVELLA_DB_PASSWORD=desktop-e2e-password
KORVELLA_KEY_TEXT_U=$key_u
CONF
chmod 0640 "$app/korvella.conf"
korvella-db init "$app/korvella.accdb" >/dev/null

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
echo "desktop_e2e: type, launcher and settings file work; both packages installed"
