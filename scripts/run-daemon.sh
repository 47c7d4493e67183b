#!/usr/bin/env bash
# Installs what is missing, builds velmorad and starts it in the foreground. Without --config it
# serves lpt1 through the broker on localhost:1883 (or /etc/velmora/velmorad.toml if there is one).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF
cmake --build build -j"$(nproc)" --target velmorad
exec build/daemon/velmorad "$@"
