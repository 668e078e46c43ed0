#!/usr/bin/env bash
# Installs the built Debian package on THIS machine, checks it, and removes it again.
# Changes the system (needs root or sudo), so it is not part of ./test.sh.
#
#   cmake --build build --target package_deb
#   scripts/deb-install-check.sh [build/packages/morrowdesk_<version>_<arch>.deb]
set -euo pipefail
cd "$(dirname "$0")/.."

deb=${1:-$(ls -t build/packages/morrowdesk_*.deb 2>/dev/null | head -n1)}
[ -f "$deb" ] || { echo "no package; build it with: cmake --build build --target package_deb" >&2; exit 2; }
deb=$(realpath "$deb")
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
if dpkg-query -W -f='${Status}' morrowdesk 2>/dev/null | grep -q "install ok installed"; then
  echo "morrowdesk is already installed; remove it first (apt-get remove morrowdesk)" >&2
  exit 2
fi
step() { echo "== $*"; }

step "dpkg-deb -I / -c $deb"
dpkg-deb -I "$deb"
dpkg-deb -c "$deb"

step "lintian"
lintian --tag-display-limit 0 --display-info "$deb" || true

step "dpkg -i (dependencies from the archive via apt-get -f install when missing)"
$SUDO dpkg -i "$deb" || $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -f -y -qq

files=$(dpkg -L morrowdesk)
trap '$SUDO apt-get remove -y -qq morrowdesk >/dev/null 2>&1 || true' EXIT

step "morrowdesk --help from the installed path"
home=$(mktemp -d)
HOME="$home" XDG_CONFIG_HOME="$home/c" XDG_DATA_HOME="$home/d" XDG_RUNTIME_DIR="$home/r" \
  /usr/bin/morrowdesk --help | grep "command-line options"
rm -rf "$home"

step "the file type and its handler"
probe=$(mktemp -d)
touch "$probe/x.mwdb"
type=$(cd "$probe" && xdg-mime query filetype x.mwdb)
echo "xdg-mime query filetype x.mwdb: $type"
[ "$type" = "application/x-morrowdesk-portfolio" ]
handler=$(xdg-mime query default application/x-morrowdesk-portfolio)
echo "xdg-mime query default application/x-morrowdesk-portfolio: $handler"
[ "$handler" = "app.morrowdesk.desktop" ]
appstreamcli get app.morrowdesk.desktop >/dev/null 2>&1 && echo "appstreamcli knows app.morrowdesk.desktop" || true

step "apt-get remove"
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq morrowdesk
trap - EXIT
left=""
while IFS= read -r f; do
  [ -f "$f" ] && left+="$f"$'\n'
done <<<"$files"
[ -z "$left" ] || { echo "files left after removal:"; echo "$left"; exit 1; }
status=$(dpkg-query -W -f='${Status}' morrowdesk 2>/dev/null || true)
[[ "$status" != *"install ok installed"* ]] || { echo "still installed: $status"; exit 1; }
[ ! -e /usr/share/morrowdesk ] || { echo "/usr/share/morrowdesk is left"; exit 1; }
type=$(cd "$probe" && xdg-mime query filetype x.mwdb)
rm -rf "$probe"
echo "after removal, xdg-mime query filetype x.mwdb: $type"
[ "$type" != "application/x-morrowdesk-portfolio" ]
echo "PASS: installed, ran, and removed cleanly"
