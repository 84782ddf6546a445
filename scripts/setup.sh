#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages that are missing (as root; otherwise prints the command to
# run as root), then configures and builds into ./build.
#   scripts/setup.sh          what building and running the program need (./run)
#   scripts/setup.sh --test   the same plus the tools the tests use (./test)
set -euo pipefail
cd "$(dirname "$0")/.."

# Building and running: the compiler, Qt with its SQLite and PostgreSQL drivers, the
# workbook libraries, a Chinese font and Qt's Chinese texts.
PACKAGES=(build-essential cmake pkg-config qt6-base-dev libqt6sql6-sqlite libqt6sql6-psql libpq-dev libgl-dev
          libxlsxwriter-dev libminizip-dev zlib1g-dev libsqlite3-dev
          fonts-noto-cjk qt6-translations-l10n)
# The tests: independent readers of what the program writes (sqlite3, openpyxl, PIL,
# poppler, LibreOffice), a PostgreSQL server they start themselves, a virtual display, and
# Debian's checks of the package.
TEST_PACKAGES=(python3 python3-openpyxl python3-pil poppler-utils sqlite3 postgresql xvfb xauth
               desktop-file-utils appstream dpkg-dev file libreoffice-calc-nogui clang-format
               lintian man-db)

wanted=("${PACKAGES[@]}")
if [ "${1:-}" = "--test" ]; then
  wanted+=("${TEST_PACKAGES[@]}")
fi

missing=()
for p in "${wanted[@]}"; do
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
    # su works on every Debian (sudo is only there when it was installed and set up).
    echo "These Debian packages are missing. Install them as root, for example with:" >&2
    echo "  su -c 'apt-get install --no-install-recommends ${missing[*]}'" >&2
    echo "(or with sudo in front of apt-get where sudo is set up), then run this again." >&2
    exit 1
  fi
fi

jobs=$(nproc 2>/dev/null || echo 2)
# PK_BUILD_DIR picks another build folder, PK_CMAKE_ARGS adds configure options
# (.ci/run builds with -DPK_WERROR=ON, and a second time with -DPK_SANITIZE=ON).
build_dir=${PK_BUILD_DIR:-build}
if [ ! -f "$build_dir/CMakeCache.txt" ] || [ -n "${PK_CMAKE_ARGS:-}" ] || [ "${1:-}" = "--test" ]; then
  # Configured again for the tests, so that test tools installed since are found.
  # shellcheck disable=SC2086
  cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${PK_CMAKE_ARGS:-} >/dev/null
fi
if [ "${1:-}" = "--test" ]; then
  cmake --build "$build_dir" -j"$jobs"
else
  # Only the two programs: the tests and benchmarks are built by ./test.
  cmake --build "$build_dir" -j"$jobs" --target pointkeeper pointkeeper-demo
fi
