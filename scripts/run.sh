#!/usr/bin/env bash
# Installs what is missing, builds, installs the VST3 bundle for this user and renders a demo
# phrase of every patch through it into out/<patch id>.wav.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build/release
