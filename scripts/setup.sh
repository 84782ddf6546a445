#!/usr/bin/env bash
# Installs the Debian packages the program needs (as root; otherwise prints the command),
# then configures and builds into ./build.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(build-essential cmake pkg-config qt6-base-dev libqt6sql6-sqlite libqt6sql6-psql libpq-dev postgresql libgl-dev
          libxlsxwriter-dev libminizip-dev zlib1g-dev libsqlite3-dev python3 python3-openpyxl python3-pil poppler-utils sqlite3
          fonts-noto-cjk qt6-translations-l10n xvfb xauth tango-icon-theme
          desktop-file-utils appstream dpkg-dev file libreoffice-calc-nogui clang-format)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "These Debian packages are missing. Install them with:" >&2
    echo "  sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi

jobs=$(nproc 2>/dev/null || echo 2)
# PK_BUILD_DIR picks another build folder, PK_CMAKE_ARGS adds configure options
# (.ci/run builds with -DPK_WERROR=ON, and a second time with -DPK_SANITIZE=ON).
build_dir=${PK_BUILD_DIR:-build}
if [ ! -f "$build_dir/CMakeCache.txt" ] || [ -n "${PK_CMAKE_ARGS:-}" ]; then
  # shellcheck disable=SC2086
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${PK_CMAKE_ARGS:-} >/dev/null
fi
cmake --build "$build_dir" -j"$jobs"
