#!/usr/bin/env bash
# Sets up, builds the optimised programs and runs the panel program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKS_TESTS=OFF -DKS_BENCH=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target keystation
exec build/release/bin/keystation "${@:---help}"
