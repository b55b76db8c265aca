#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12. Idempotent; quick when all is present.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake
  ninja-build
  g++
  lld
  pkg-config
  clang-format
  gdb
  python3
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  libstb-dev
  libwebp-dev
  libjpeg62-turbo-dev
  libturbojpeg0-dev
  libgif-dev
  libpng-dev
  libwyhash-dev
  tzdata
  libicu-dev
  libx11-dev
  libxrandr-dev
  libxi-dev
  libxkbcommon-x11-dev
  libx11-xcb-dev
  libxtst-dev
  libxcursor-dev
  libxfixes-dev
  adwaita-icon-theme
  xkb-data
  libfreetype-dev
  libharfbuzz-dev
  woff2
  python3-fonttools
  fonts-jetbrains-mono
  fonts-noto-cjk
  xvfb
  openbox
  xclip
  libgtk-3-dev
  xdotool
  libsdl2-dev
  libsndfile1-dev
  libssl-dev
  openssl
  libngtcp2-dev
  libngtcp2-crypto-gnutls-dev
  libgnutls28-dev
  ca-certificates
  golang-go
  golang-github-lucas-clemente-quic-go-dev
)
# The pinned npm packages need node and npm; take Debian's only when no node is installed at all.
if [ -f package-lock.json ] && ! command -v node >/dev/null; then
  packages+=(nodejs npm)
fi

# Dawn refuses bookworm's own lavapipe (22.3); the software Vulkan driver comes from
# bookworm-backports, through a source made from the machine's own Debian mirror.
add_backports_source() {
  grep -rqs "bookworm-backports" /etc/apt/sources.list /etc/apt/sources.list.d/ && return 0
  local deb822=/etc/apt/sources.list.d/debian.sources
  if [ -f "$deb822" ]; then
    local stanza
    stanza=$(awk 'BEGIN { RS = ""; FS = "\n" }
      !/Suites:[^\n]*-security/ && /URIs:/ {
        for (i = 1; i <= NF; i++) if ($i ~ /^(URIs|Signed-By):/) print $i
        exit
      }' "$deb822")
    if [ -n "$stanza" ]; then
      printf 'Types: deb\n%s\nSuites: bookworm-backports\nComponents: main\n' "$stanza" |
        $sudo tee /etc/apt/sources.list.d/bookworm-backports.sources >/dev/null
      return 0
    fi
  fi
  local line
  line=$(grep -E '^deb[[:space:]]' /etc/apt/sources.list 2>/dev/null | grep -v -- '-security' | head -1)
  [ -n "$line" ] || { echo "setup: no Debian source to derive bookworm-backports from" >&2; exit 1; }
  # deb [options] URI suite components: keep the options and the URI.
  sed -E 's/^(deb[[:space:]]+(\[[^]]*\][[:space:]]+)?[^[:space:]]+)[[:space:]].*/\1 bookworm-backports main/' \
    <<<"$line" | $sudo tee /etc/apt/sources.list.d/bookworm-backports.list >/dev/null
}
mesa=$(dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null || true)
if [ -z "$mesa" ] || dpkg --compare-versions "$mesa" lt 25; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  add_backports_source
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends \
    -t bookworm-backports mesa-vulkan-drivers libvulkan1
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  # The headers SDL and GTK pull (DRM, GBM, EGL, Wayland) must match the libraries that came with
  # the Mesa above: the source packages already taken from bookworm-backports come from there.
  backported=$(dpkg-query -W -f='${Version} ${source:Package}\n' |
    awk '$1 ~ /~bpo/ { print "src:" $2 }' | sort -u | tr '\n' ' ')
  if [ -n "$backported" ]; then
    printf 'Package: %s\nPin: release n=bookworm-backports\nPin-Priority: 600\n' "$backported" |
      $sudo tee /etc/apt/preferences.d/zorvan-backports >/dev/null
  fi
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Pinned npm packages (exact versions in package-lock.json), when the project uses any.
if [ -f package-lock.json ] && ! npm ls --silent >/dev/null 2>&1; then
  command -v npm >/dev/null || { echo "setup: npm is required" >&2; exit 1; }
  npm ci --no-audit --no-fund --silent
fi
