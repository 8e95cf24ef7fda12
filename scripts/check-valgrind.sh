#!/usr/bin/env bash
# Runs the built tool ($1) under valgrind's memcheck on a small file of each container and codec
# (made into $2/inputs), and on inputs that take the decoder's rarer paths (made into
# $2/decode-cases): format changes part-way, clipping, a stream in which nothing decodes, a read
# that fails part-way. The down-mix is on. Fails when any run reports a memory error or a definite
# leak, or ends with another status than expected; the log of each failed run is printed.
set -euo pipefail
tool=$1
dir=$2
[ -d "$dir/inputs" ] || bash "$(dirname "$0")/make-media-samples.sh" "$dir/inputs"

ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
tones() {  # channels, rate, layout, seconds, amplitude
  local exprs="" k
  for ((k = 0; k < $1; k++)); do exprs+="${exprs:+|}$5*sin($((300 + 110 * k))*2*PI*t)"; done
  echo "aevalsrc=exprs=$exprs:s=$2:d=$4:c=$3"
}
# Each file's name ends in the exit status the tool must give for it: .0. or .255.
if [ ! -d "$dir/decode-cases" ]; then
  cases=$dir/decode-cases
  mkdir -p "$cases.tmp"
  ff -f lavfi -i "$(tones 2 48000 stereo 0.5 0.8)" -c:a ac3 "$cases.tmp/stereo.ac3"
  ff -f lavfi -i "$(tones 6 48000 5.1 0.1 0.8)" -c:a ac3 "$cases.tmp/surround.ac3"
  cat "$cases.tmp/stereo.ac3" "$cases.tmp/surround.ac3" > "$cases.tmp/stereo-then-5.1.0.ac3"
  ff -f lavfi -i "$(tones 1 44100 mono 0.6 0.8)" -c:a libvorbis "$cases.tmp/44k.ogg"
  ff -f lavfi -i "$(tones 1 22050 mono 0.3 0.8)" -c:a libvorbis "$cases.tmp/22k.ogg"
  cat "$cases.tmp/44k.ogg" "$cases.tmp/22k.ogg" > "$cases.tmp/chain-44k-then-22k.0.ogg"
  ff -f lavfi -i "$(tones 2 8000 stereo 0.1 1.5)" -c:a pcm_f32le "$cases.tmp/hot-float.0.wav"
  ff -f lavfi -i "$(tones 6 16000 5.1 0.1 1.5)" -c:a aac "$cases.tmp/hot-5.1.0.m4a"
  ff -f lavfi -i "$(tones 2 16000 stereo 0.2 0.8)" -c:a aac "$cases.tmp/intact.aac"
  # Every ADTS frame keeps its header; its payload becomes random bytes.
  python3 - "$cases.tmp/intact.aac" "$cases.tmp/all-damaged.255.aac" <<'PY'
import random, sys
data = bytearray(open(sys.argv[1], "rb").read())
rnd = random.Random(7)
at = 0
while at + 7 <= len(data):
    length = ((data[at + 3] & 3) << 11) | (data[at + 4] << 3) | (data[at + 5] >> 5)
    header = 7 if data[at + 1] & 1 else 9
    if length < header:
        break
    for i in range(at + header, min(at + length, len(data))):
        data[i] = rnd.randrange(256)
    at += length
open(sys.argv[2], "wb").write(data)
PY
  # Two Ogg files of two streams each (streams of their own serial numbers), one after the other:
  # FFmpeg stops at the second.
  for f in 440 550; do
    ff -f lavfi -i "sine=f=$f:d=0.2" -f lavfi -i "sine=f=$((f + 220)):d=0.2" -map 0 -map 1 -c:a libvorbis \
      -serial_offset "$f" "$cases.tmp/two-$f.ogg"
  done
  cat "$cases.tmp/two-440.ogg" "$cases.tmp/two-550.ogg" > "$cases.tmp/chained-two-streams.255.ogg"
  rm "$cases.tmp"/{stereo,surround}.ac3 "$cases.tmp"/{44k,22k,two-440,two-550}.ogg "$cases.tmp/intact.aac"
  mv "$cases.tmp" "$cases"
fi
rm -rf "$dir/out" "$dir/logs"
mkdir -p "$dir/out" "$dir/logs"

# libhwy (loaded with FFmpeg's libraries, through libjxl) times its clock with RDTSCP in a static
# constructor. Some virtual machines run that instruction but hide it from CPUID, and valgrind,
# which believes CPUID, then stops the program with SIGILL before main. On such a machine a
# preloaded stand-in for that one function (reached through libhwy's PLT) lets the check run;
# nothing the tool does uses libhwy's timer.
if ! grep -qw rdtscp /proc/cpuinfo; then
  printf 'namespace hwy { namespace platform { unsigned long TimerResolution() { return 1; } } }\n' \
    | g++ -x c++ -shared -fPIC -O1 -o "$dir/hwy-timer-shim.so" -
  export LD_PRELOAD="$dir/hwy-timer-shim.so${LD_PRELOAD:+:$LD_PRELOAD}"
fi

# Valgrind's own findings end the run with 97, which the tool never returns.
run_one() {
  local tool=$1 dir=$2 input=$3 name expected status=0
  name=$(basename "$input")
  expected=0
  [[ $name =~ \.([0-9]+)\.[^.]+$ ]] && expected=${BASH_REMATCH[1]}
  mkdir -p "$dir/out/$name"
  valgrind -q --error-exitcode=97 --leak-check=full --errors-for-leak-kinds=definite \
    --log-file="$dir/logs/$name.log" "$tool" "$input" "$dir/out/$name" true >/dev/null 2>>"$dir/logs/$name.log" \
    || status=$?
  if [ "$status" = "$expected" ]; then
    echo "valgrind: clean: $name"
  else
    echo "valgrind: FAILED (status $status, expected $expected): $name"
    cat "$dir/logs/$name.log"
    return 1
  fi
}
export -f run_one

find "$dir/inputs" "$dir/decode-cases" -type f | sort | xargs -P "$(nproc)" -I{} bash -c 'run_one "$@"' _ "$tool" "$dir" {}
