#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and running Quillory need.
# Installs only what is missing; runs `apt-get update` first when something has to be installed.
# Meant for a Debian 12 machine, run as root (or through sudo when it is there).
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev
  libgtest-dev libbenchmark-dev
  ffmpeg sox python3 time
  clang-14 libclang-rt-14-dev valgrind
  groff-base man-db
)

missing=()
for p in "${packages[@]}"; do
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
