#!/usr/bin/env bash
# Builds the controller and starts it on its default disk folder (build/disk).
# Extra arguments go to the program, e.g. --disk DIR; VZT_IMAGE=vzt5e picks
# the second board variant.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVZT_TESTS=OFF >/dev/null
cmake --build build --target "${VZT_IMAGE:-vzt5}" vm_image disk_layout
exec "build/${VZT_IMAGE:-vzt5}" "$@"
