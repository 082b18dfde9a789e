#!/usr/bin/env bash
# Installs what is missing, builds, installs the VST3 bundle for this user and renders a demo
# phrase of every patch through it into out/<patch id>.wav, and saves a picture of its editor as
# out/editor.png.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build/release -DTESK_SANITIZE=OFF -DTESK_BUILD_PLUGIN=ON -DTESK_BUILD_BENCH=ON

build=build/release
bundle_name="TESK Redorudoved.vst3"
built="$build/plugin/TeskPlugin_artefacts/Release/VST3/$bundle_name"
home=${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}
installed="$home/.vst3/$bundle_name"

mkdir -p "$home/.vst3"
rm -rf "$installed"
cp -R "$built" "$installed"
echo "installed $installed"

if ! "$build/plugin/tesk_patches" --engine 48000; then
  echo "the sound engine cannot be created at 48 kHz" >&2
  exit 1
fi

mkdir -p out
while IFS=$'\t' read -r index id _; do
  "$build/tests/plugin/tesk_plugin_host" render "$index" "out/$id.wav" "$installed"
done < <("$build/plugin/tesk_patches")
echo "demo phrases in out/"

xvfb-run -a -s "-screen 0 1024x768x24" "$build/tests/plugin/tesk_plugin_host" screenshot out/editor.png "$installed"
