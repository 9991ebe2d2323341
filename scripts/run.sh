#!/usr/bin/env bash
# Sets up and builds the optimised programs. Without arguments it builds the
# panel program, the trunk host and the demo's peer programs and runs the
# demo network (scripts/demo.sh); with arguments it runs the panel program
# with them.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKS_TESTS=OFF -DKS_BENCH=OFF >/dev/null
if [ $# -eq 0 ]; then
  cmake --build build/release -j "$(nproc)" --target keystation trunkhost loginpeer mediapeer matrixpeer ivppeer
  exec bash scripts/demo.sh build/release
fi
cmake --build build/release -j "$(nproc)" --target keystation
exec build/release/bin/keystation "$@"
