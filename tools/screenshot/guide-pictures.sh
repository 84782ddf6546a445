#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Renders the pictures of the user guide (src/res/help/pointguide-images/) from a demo
# shop, one per window of the program. Run it after a window changes and commit the
# pictures with the change:  tools/screenshot/guide-pictures.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
shop=$(mktemp -d)
trap 'rm -rf "$shop"' EXIT
"$build/tools/demo/pointkeeper-demo" --data-dir "$shop" --customers 60 --entries 1500 \
  --until "2026-06-30 18:00:00" >/dev/null
"$build/tools/screenshot/pointkeeper-screenshot" --data-dir "$shop" --all \
  --out-dir src/res/help/pointguide-images --guide src/res/help/pointguide.html
# The README's picture of the main window.
cp src/res/help/pointguide-images/main.png docs/mainwindow.png
