#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite twice: on the release build,
# then with the engine, compiler and bridge built under AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

scripts/build.sh build/release -DTESK_SANITIZE=OFF -DTESK_BUILD_PLUGIN=ON -DTESK_BUILD_BENCH=ON
(cd build/release && ctest --output-on-failure -j"$(nproc)")

scripts/build.sh build/sanitize -DTESK_SANITIZE=ON -DTESK_BUILD_PLUGIN=OFF -DTESK_BUILD_BENCH=OFF
(cd build/sanitize && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j"$(nproc)")
