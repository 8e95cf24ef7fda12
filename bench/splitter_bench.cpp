// Throughput of the split: SplitAndMix with the real writers into real files, against two
// baselines on the same input bytes: a plain memcpy into memory, and the bytes appended once to a
// single writer (what any tool that stores the input has to pay).
//
//   make build && build/bench/splitter_bench
//
// bytes_per_second is input bytes (the decoded buffers) per second. Files go to a temporary
// directory ($TMPDIR or /tmp) and are emptied again every 64 MiB of input, so the run needs little
// disk; the reopening is not timed. With devnull:1 every output name is a symbolic link to
// /dev/null, which leaves the split and the writers' copying with write() calls that cost almost
// nothing: the split's own cost.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/stream_format.h"
#include "processing/splitter_mixer.h"
#include "wav/channel_writer.h"
#include "wav/output_file_set.h"

namespace {

constexpr std::uint64_t kResetBytes = 64ull << 20;

class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quillory-bench-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One decoded buffer's worth of 16-bit noise: 1024 frames, as an AAC decoder delivers them.
std::vector<std::uint8_t> NoiseFrames(std::uint32_t channels, std::uint32_t frames = 1024) {
  std::vector<std::uint8_t> data(std::size_t{channels} * frames * 2);
  std::mt19937 random(7);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  return data;
}

void BM_SplitAndMix(benchmark::State& state) {
  const auto channels = static_cast<std::uint32_t>(state.range(0));
  const bool mix = state.range(1) != 0;
  const bool devNull = state.range(2) != 0;
  const StreamFormat format{channels, 48000, 16};
  const std::vector<std::uint8_t> input = NoiseFrames(channels);
  const PcmBuffer buffer{input.data(), static_cast<std::uint32_t>(input.size())};
  ScratchDir dir;
  if (devNull) {
    OutputPaths paths = OutputFilePaths(dir.path(), true, format);
    if (paths.combined) paths.channels.push_back(*paths.combined);
    for (const std::string& path : paths.channels) {
      if (symlink("/dev/null", path.c_str()) != 0) {
        state.SkipWithError("cannot link to /dev/null");
        return;
      }
    }
  }
  auto files = std::make_unique<OutputFileSet>();
  if (!files->OpenFiles(dir.path(), mix, format)) {
    state.SkipWithError("cannot open the output files");
    return;
  }
  std::uint64_t sinceReset = 0;
  for (auto _ : state) {
    SplitAndMix(buffer, format, *files);
    sinceReset += input.size();
    if (sinceReset >= kResetBytes) {
      state.PauseTiming();
      files->CloseAndFinalize();
      files = std::make_unique<OutputFileSet>();
      files->OpenFiles(dir.path(), mix, format);
      sinceReset = 0;
      state.ResumeTiming();
    }
  }
  files->CloseAndFinalize();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_SplitAndMix)
    ->ArgNames({"channels", "mix", "devnull"})
    ->Args({2, 1, 0})
    ->Args({2, 0, 0})
    ->Args({6, 1, 0})
    ->Args({6, 0, 0})
    ->Args({1, 0, 0})
    ->Args({12, 1, 0})
    ->Args({2, 1, 1})
    ->Args({2, 0, 1})
    ->Args({6, 1, 1})
    ->Args({6, 0, 1});

// Baseline: the same bytes copied into memory (a 256 KiB ring, like the writers' buffers).
void BM_MemcpyBaseline(benchmark::State& state) {
  const std::vector<std::uint8_t> input = NoiseFrames(static_cast<std::uint32_t>(state.range(0)));
  std::vector<std::uint8_t> ring(ChannelWriter::kBufferBytes);
  std::size_t at = 0;
  for (auto _ : state) {
    if (at + input.size() > ring.size()) at = 0;
    std::memcpy(ring.data() + at, input.data(), input.size());
    benchmark::DoNotOptimize(ring.data());
    at += input.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_MemcpyBaseline)->ArgName("channels")->Arg(2)->Arg(6);

// Baseline: the same bytes appended, unsplit, to one file through one writer.
void BM_SingleFileBaseline(benchmark::State& state) {
  const std::vector<std::uint8_t> input = NoiseFrames(static_cast<std::uint32_t>(state.range(0)));
  ScratchDir dir;
  const std::string path = dir.path() + "/copy.raw";
  ChannelWriter writer;
  writer.Open(path);
  std::uint64_t sinceReset = 0;
  for (auto _ : state) {
    writer.Append(input.data(), input.size());
    sinceReset += input.size();
    if (sinceReset >= kResetBytes) {
      state.PauseTiming();
      writer.Close();
      writer.Open(path);
      sinceReset = 0;
      state.ResumeTiming();
    }
  }
  writer.Close();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_SingleFileBaseline)->ArgName("channels")->Arg(2)->Arg(6);

}  // namespace
