#!/usr/bin/env bash
# Installs what is missing, builds the window and starts it. velmoractl and velmorad are built
# behind it while it runs, at a lower priority, so that the window does not wait for them; once
# the window is closed the script waits for that build and ends with the window's exit status.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF
cmake --build build --target velmora -j"$(nproc)"
log=build/run-build.log
nice -n 10 cmake --build build -j"$(nproc)" > "$log" 2>&1 &
rest=$!
status=0
build/app/velmora "$@" || status=$?
if kill -0 "$rest" 2> /dev/null; then
    echo "Waiting for the build of velmoractl and velmorad (see $log)..."
fi
if wait "$rest"; then
    echo "velmoractl and velmorad are built: build/cli/velmoractl, build/daemon/velmorad"
else
    echo "The build of velmoractl and velmorad failed; see $log" >&2
fi
exit "$status"
