#!/usr/bin/env bash
# Runs the built tool ($1) under valgrind's memcheck on a small file of each container and codec
# (made into $2/inputs), with the down-mix on. Fails when any run reports a memory error or a
# definite leak, or does not complete; the log of each failed run is printed.
set -euo pipefail
tool=$1
dir=$2
[ -d "$dir/inputs" ] || bash "$(dirname "$0")/make-media-samples.sh" "$dir/inputs"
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

run_one() {
  local tool=$1 dir=$2 input=$3 name
  name=$(basename "$input")
  mkdir -p "$dir/out/$name"
  if valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
      --log-file="$dir/logs/$name.log" "$tool" "$input" "$dir/out/$name" true >/dev/null 2>>"$dir/logs/$name.log"; then
    echo "valgrind: clean: $name"
  else
    echo "valgrind: FAILED (status $?): $name"
    cat "$dir/logs/$name.log"
    return 1
  fi
}
export -f run_one

find "$dir/inputs" -type f | sort | xargs -P "$(nproc)" -I{} bash -c 'run_one "$@"' _ "$tool" "$dir" {}
