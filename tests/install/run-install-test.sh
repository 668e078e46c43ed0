#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks the laid-out files, and starts the
# installed program (browser host, private HOME) to see that it finds its resources: a fresh
# user gets the sample portfolio copied from <prefix>/share/morrowdesk and opened. Then the
# prefix's desktop entry and file type are looked up the way a desktop does, without touching
# the machine's own databases.
#
#   tests/install/run-install-test.sh <build dir> <source dir>
set -euo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
root=$(mktemp -d "${TMPDIR:-/tmp}/morrowdesk-install-XXXXXX")
app_pid=""
cleanup() {
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then
    kill -TERM "$app_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$app_pid" 2>/dev/null || true
  fi
  rm -rf "$root"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$root/out" ] && sed 's/^/  app: /' "$root/out" "$root/err" >&2; exit 1; }
ok() { echo "ok - $*"; }

prefix="$root/prefix"
cmake --install "$build" --prefix "$prefix" >"$root/install.log" 2>&1 \
  || fail "cmake --install: $(cat "$root/install.log")"
ok "cmake --install into a temporary prefix"

expected=(
  bin/morrowdesk
  share/morrowdesk/resources/texts/license.txt
  share/morrowdesk/resources/portfolios/Sample-Portfolio.mwdb
  share/applications/app.morrowdesk.desktop
  share/mime/packages/app.morrowdesk.xml
  share/metainfo/app.morrowdesk.desktop.metainfo.xml
  share/icons/hicolor/scalable/apps/morrowdesk.svg
  share/man/man1/morrowdesk.1.gz
  share/doc/morrowdesk/copyright
  share/doc/morrowdesk/changelog.gz
)
for size in 16 24 32 48 64 128 256 512; do
  expected+=("share/icons/hicolor/${size}x${size}/apps/morrowdesk.png")
done
for f in "${expected[@]}"; do [ -s "$prefix/$f" ] || fail "missing $f"; done
for size in 16 24 32 48 64 128 256 512; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/morrowdesk.png"
  file "$icon" | grep -q "PNG image data, $size x $size" || fail "$icon is not ${size}x${size}"
done
if [ -d "$source_dir/scraper-sidecar" ]; then
  [ -d "$prefix/share/morrowdesk/scraper-sidecar" ] || fail "scraper-sidecar/ was not installed"
  [ -e "$prefix/share/morrowdesk/scraper-sidecar/node_modules" ] && fail "node_modules was installed"
fi
ok "the prefix holds the executable, resources, desktop entry, file type, metainfo and icons"

home="$root/home"
mkdir -p "$home" "$root/run" && chmod 700 "$root/run"
run_env=(env -i PATH="/usr/bin:/bin" HOME="$home" XDG_CONFIG_HOME="$home/.config"
  XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$root/run" LANG=C.UTF-8 TZ=UTC)

# --help from the installed path, outside the build tree.
(cd "$root" && "${run_env[@]}" "$prefix/bin/morrowdesk" --help >"$root/help" 2>&1) \
  || fail "--help exited $?"
grep -q "^Morrowdesk command-line options:" "$root/help" || fail "--help printed: $(cat "$root/help")"
ok "the installed morrowdesk --help runs"

token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
(cd "$root" && exec "${run_env[@]}" MORROWDESK_HOST=browser MORROWDESK_BRIDGE_TOKEN="$token" \
  "$prefix/bin/morrowdesk" >"$root/out" 2>"$root/err") &
app_pid=$!
url=""
for _ in $(seq 300); do  # at most 30 s
  url=$(sed -n 's/^Morrowdesk is running at \(http:\/\/127\.0\.0\.1:[0-9]*\)\/auth.*/\1/p' "$root/out")
  [ -n "$url" ] && break
  kill -0 "$app_pid" 2>/dev/null || fail "the installed program exited before it was running"
  sleep 0.1
done
[ -n "$url" ] || fail "no 'Morrowdesk is running at' line within 30 s"
ok "the installed program starts in browser-host mode"

call() {
  curl -sS --max-time 15 -H "Authorization: Bearer $token" -H "Content-Type: application/json" \
    --data '{}' "$url/ipc/$1"
}
sample="$home/Documents/Portfolios/Sample-Portfolio.mwdb"
plan=$(call prepare_startup_portfolio) || fail "prepare_startup_portfolio: $plan"
[ "$plan" = "{\"action\":\"openExisting\",\"filePath\":\"$sample\",\"source\":\"sample\"}" ] \
  || fail "a fresh user's start-up plan is $plan"
[ -s "$sample" ] || fail "the sample portfolio was not copied to $sample"
path=$(call get_portfolio_path) || fail "get_portfolio_path: $path"
[ "$path" = "\"$sample\"" ] || fail "the open portfolio is $path, not the sample"
items=$(call list_items) || fail "list_items: $items"
grep -q "Nordwind Energy AG" <<<"$items" || fail "the sample's items are missing: $items"
ok "the installed program copies the sample portfolio from its resources and opens it"

kill -TERM "$app_pid"
for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "the program did not end within 10 s of SIGTERM"
app_pid=""

# Desktop lookup confined to the prefix: the file type by extension, and our entry as its
# handler. xdg-mime's generic backend asks File::MimeInfo, which reads XDG_DATA_DIRS.
desk_env=(env -i PATH="/usr/bin:/bin" HOME="$home" XDG_DATA_HOME="$root/nodata"
  XDG_DATA_DIRS="$prefix/share:/usr/share" XDG_CONFIG_HOME="$home/.config"
  XDG_CONFIG_DIRS="$root/noconf")
"${desk_env[@]}" update-mime-database "$prefix/share/mime" || fail "update-mime-database"
"${desk_env[@]}" update-desktop-database "$prefix/share/applications" || fail "update-desktop-database"
touch "$root/x.mwdb"
type=$(cd "$root" && "${desk_env[@]}" xdg-mime query filetype x.mwdb)
[ "$type" = "application/x-morrowdesk-portfolio" ] || fail "xdg-mime names x.mwdb '$type'"
cp "$prefix/share/morrowdesk/resources/portfolios/Sample-Portfolio.mwdb" "$root/Real.mwdb"
type=$(cd "$root" && "${desk_env[@]}" xdg-mime query filetype Real.mwdb)
[ "$type" = "application/x-morrowdesk-portfolio" ] || fail "xdg-mime names a real portfolio '$type'"
handler=$("${desk_env[@]}" xdg-mime query default application/x-morrowdesk-portfolio)
[ "$handler" = "app.morrowdesk.desktop" ] || fail "the default handler of portfolios is '$handler'"
ok "a .mwdb file is a Morrowdesk portfolio and opens with app.morrowdesk.desktop"
