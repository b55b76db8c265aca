#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12. Idempotent; quick when all is present.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake
  ninja-build
  g++
  pkg-config
  python3
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  libstb-dev
  libwyhash-dev
  tzdata
  libicu-dev
  libx11-dev
  libxrandr-dev
  xvfb
  openbox
)
# The pinned npm packages need node and npm; take Debian's only when no node is installed at all.
if [ -f package-lock.json ] && ! command -v node >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Pinned npm packages (exact versions in package-lock.json), when the project uses any.
if [ -f package-lock.json ] && ! npm ls --silent >/dev/null 2>&1; then
  command -v npm >/dev/null || { echo "setup: npm is required" >&2; exit 1; }
  npm ci --no-audit --no-fund --silent
fi
