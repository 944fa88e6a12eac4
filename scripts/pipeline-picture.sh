#!/bin/sh
# Draws the example pipeline as an SVG from the drawing it writes (QN_DOT_DIR) when it starts
# running. Usage: pipeline-picture.sh PROGRAM OUTPUT.svg
set -eu

program=${1:?usage: pipeline-picture.sh PROGRAM OUTPUT.svg}
output=${2:?usage: pipeline-picture.sh PROGRAM OUTPUT.svg}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A home of its own, so the run neither reads nor writes the user's configuration.
mkdir -p "$scratch/home"
env -u XDG_CONFIG_HOME HOME="$scratch/home" QN_DOT_DIR="$scratch/dots" "$program" \
    --source_frames=3 >/dev/null
dot -Tsvg "$scratch"/dots/*-running.dot -o "$output"
echo "wrote $output"
