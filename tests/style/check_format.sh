#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The sources follow .clang-format: fails with the places that do not.
set -euo pipefail
cd "$1"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
  mapfile -t files < <(find src tests tools bench -name '*.cpp' -o -name '*.h')
fi
clang-format --style=file --dry-run --Werror "${files[@]}"
