#!/usr/bin/env bash
# Installs the Debian packages that Quillory's commands need, by group:
#   build     compiler, CMake, Ninja and FFmpeg's development libraries: building and installing
#   run       the ffmpeg command, which makes the sample that `make run` splits
#   test      GoogleTest, and what the tests check with: ffmpeg (fixtures and the independent
#             decode), Python (an independent WAV reader), SoX and libsndfile's sndfile-programs
#             (readers of RF64), groff (the manual page)
#   bench     Google Benchmark, ffmpeg and Python for the timings
#   fuzz      clang with its libFuzzer runtime, ffmpeg for the seed corpus
#   valgrind  valgrind, ffmpeg for its inputs
# Usage: install-deps.sh [GROUP...]; without a group, every group. The build group comes with
# every other one. Installs only what is missing; runs `apt-get update` first when something has
# to be installed. Meant for a Debian 12 machine, run as root (or through sudo when it is there).
set -euo pipefail

declare -A groups=(
  [build]="g++ cmake ninja-build make pkg-config libavformat-dev libavcodec-dev libswresample-dev libavutil-dev"
  [run]="ffmpeg"
  [test]="libgtest-dev ffmpeg sox sndfile-programs python3 groff-base"
  [bench]="libbenchmark-dev ffmpeg python3 time"
  [fuzz]="clang-14 libclang-rt-14-dev ffmpeg"
  [valgrind]="valgrind ffmpeg"
)

wanted=("$@")
[ ${#wanted[@]} -eq 0 ] && wanted=(build run test bench fuzz valgrind)
packages=(${groups[build]})
for g in "${wanted[@]}"; do
  [ -n "${groups[$g]+set}" ] || { echo "install-deps: no such group: $g (${!groups[*]})" >&2; exit 2; }
  packages+=(${groups[$g]})
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root to install: ${missing[*]}" >&2; exit 1; }
  sudo="sudo"
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
