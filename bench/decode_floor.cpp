// The one-thread floor under every extraction run: opens one input through the project's own
// decoding layer (AudioStreamReader on FfmpegDecoder, as the tool opens it, but with
// callerThreadOnly set, so that one decoder decodes everything on this thread and no thread is
// started), reads every decoded buffer to the end of the stream and writes nothing. The tool
// itself decodes on threads of the decoding layer, ahead of its run: measured against this
// program, its time shows what those threads gain, and on one CPU (where the layer starts none)
// what the split, the down-mix, the progress line and the writing of the output files cost.
//
//   decode_floor <input_media_file>
//
// Prints the decoded format, buffer and byte counts and the time from Open to Close. Exit status
// 0 when the stream was read to its end, 1 otherwise.

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "decode/audio_stream_reader.h"
#include "decode/ffmpeg_decoder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: decode_floor <input_media_file>\n");
    return 1;
  }
  const auto started = std::chrono::steady_clock::now();

  FfmpegDecoder::Options options;
  options.callerThreadOnly = true;
  FfmpegDecoder decoder(options);
  AudioStreamReader reader(decoder);
  if (!reader.Open(argv[1])) return 1;
  const StreamFormat format = reader.Format();

  std::uint64_t buffers = 0;
  std::uint64_t bytes = 0;
  // Touches one byte of each buffer so that no step of the decoding can be optimised away, and
  // nothing more: reading every byte would add a pass over the data that the floor must not have.
  std::uint32_t checksum = 0;
  PcmBuffer buffer;
  ReadStatus status;
  while ((status = reader.ReadNextBuffer(&buffer)) == ReadStatus::BufferReady) {
    ++buffers;
    bytes += buffer.currentLength;
    if (buffer.currentLength > 0) checksum += buffer.data[buffer.currentLength - 1];
    reader.ReturnBuffer();
  }
  reader.Close();

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%u channels, %u Hz, %u bits: %llu buffers, %llu bytes (check %u) decoded in %.3f s\n",
              format.channelCount, format.sampleRate, format.bitsPerSample,
              static_cast<unsigned long long>(buffers), static_cast<unsigned long long>(bytes), checksum, seconds);
  return status == ReadStatus::EndOfStream ? 0 : 1;
}
