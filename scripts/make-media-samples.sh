#!/usr/bin/env bash
# Makes small media files in directory $1: a tenth of a second of tones in each container and codec
# the tool meets most. The fuzzer's seed corpus (small, so that its mutations reach every part of a
# file) and the inputs of the valgrind check.
set -euo pipefail
dir=$1
mkdir -p "$dir"
ff() { ffmpeg -nostdin -hide_banner -loglevel error -y "$@"; }
tones() {  # channels, rate, layout
  local exprs="" k
  for ((k = 0; k < $1; k++)); do exprs+="${exprs:+|}0.8*sin($((300 + 110 * k))*2*PI*t)"; done
  echo "aevalsrc=exprs=$exprs:s=$2:d=0.1:c=$3"
}
stereo=$(tones 2 8000 stereo)
ff -f lavfi -i "$stereo" -c:a pcm_s16le "$dir/s16.wav"
ff -f lavfi -i "$stereo" -c:a pcm_u8 "$dir/u8.wav"
ff -f lavfi -i "$stereo" -c:a pcm_f32le "$dir/f32.wav"
ff -f lavfi -i "$(tones 1 8000 mono)" -c:a pcm_s24le "$dir/s24-mono.wav"
ff -f lavfi -i "$stereo" -c:a flac "$dir/stereo.flac"
ff -f lavfi -i "$(tones 6 8000 5.1)" -c:a flac "$dir/surround.flac"
ff -f lavfi -i "$(tones 2 22050 stereo)" -c:a libmp3lame -b:a 32k "$dir/stereo.mp3"
ff -f lavfi -i "$(tones 2 16000 stereo)" -c:a aac -b:a 24k -movflags +faststart "$dir/faststart.m4a"
ff -f lavfi -i "$(tones 2 16000 stereo)" -c:a aac -b:a 24k "$dir/index-at-end.mp4"
ff -f lavfi -i "$(tones 2 16000 stereo)" -c:a aac -b:a 24k -movflags +frag_keyframe+empty_moov "$dir/fragmented.mp4"
ff -f lavfi -i "$(tones 2 16000 stereo)" -c:a aac -b:a 24k "$dir/raw.aac"
ff -f lavfi -i "$stereo" -c:a libvorbis -q:a 0 "$dir/vorbis.ogg"
ff -f lavfi -i "$(tones 2 48000 stereo)" -c:a libopus -b:a 16k "$dir/opus.ogg"
ff -f lavfi -i "$stereo" -c:a pcm_s16le "$dir/pcm.mkv"
ff -f lavfi -i "$(tones 2 48000 stereo)" -c:a libopus -b:a 16k "$dir/opus.webm"
ff -f lavfi -i "$stereo" -c:a pcm_s16be "$dir/stereo.aiff"
ff -f lavfi -i "$(tones 2 48000 stereo)" -c:a ac3 -b:a 64k "$dir/stereo.ac3"
