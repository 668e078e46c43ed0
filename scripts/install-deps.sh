#!/usr/bin/env bash
# Installs what building and testing Morrowdesk needs. Idempotent and quick when all is present.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev nlohmann-json3-dev libcurl4-openssl-dev libboost-dev
  libmodest-dev libpcre2-dev libmuparser-dev libhowardhinnant-date-dev
  libxlsxwriter-dev libarchive-dev liblzma-dev libzstd-dev libbz2-dev zlib1g-dev libssl-dev
  libspdlog-dev libfmt-dev libsecret-1-dev libgtk-3-dev libwebkit2gtk-4.1-dev
  libbrotli-dev libxtst-dev chromium xvfb xauth tzdata sqlite3 clang-format
  dbus gnome-keyring libsecret-tools
  clang-16 libclang-rt-16-dev llvm
)

# Installing and packaging: the install test, desktop-entry/AppStream checks, the .deb
# (dpkg-shlibdeps, lintian) and rendering the icons from their SVG.
APT_PACKAGES+=(
  curl file binutils dpkg-dev fakeroot lintian librsvg2-bin desktop-file-utils appstream
  shared-mime-info xdg-utils libfile-mimeinfo-perl
)

# Self-update: libsodium checks the packages' minisign signatures; the tests sign with
# Debian's own minisign, a signer independent of our code.
APT_PACKAGES+=(libsodium-dev minisign)
# An independent reader of the Excel exports in the browser tests.
APT_PACKAGES+=(python3-openpyxl)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The front end needs Node.js 20.19 or newer; Debian's nodejs is too old, so none is installed
# here: the check stops with a message naming the version.
scripts/check-node.sh

# npm ci only when the lock file changed since the last install.
for dir in renderer tests/e2e scraper-sidecar; do
  [ -f "$dir/package-lock.json" ] || continue
  stamp="$dir/node_modules/.morrowdesk-lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
    echo "install-deps: npm ci in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$dir/package-lock.json" "$stamp"
  fi
done
