// libFuzzer target: arbitrary bytes as the input file of a whole extraction run (decoding layer,
// channel splitter and mixer, WAV writers) into a scratch directory.
//
// Beyond what the sanitizers catch, every run must keep the tool's promises, and a broken one
// aborts so that the fuzzer records the input: the status is 0 or -1, and every file left in the
// output directory is a WAV file whose header describes exactly the bytes it holds.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/extraction_run.h"

namespace {

std::string g_dir;

void Fail(const char* what, const std::string& detail) {
  // fd 2 itself: the tool's stdio stream is muted.
  dprintf(STDERR_FILENO, "decode_split_fuzzer: %s: %s\n", what, detail.c_str());
  std::abort();
}

std::uint32_t Le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// A file the run left behind: the tool's 44-byte mono PCM header with sizes that match its length.
void CheckWav(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("cannot open output", path);
  struct stat st {};
  fstat(fd, &st);
  unsigned char h[44];
  const ssize_t n = pread(fd, h, sizeof h, 0);
  close(fd);
  if (n != 44) Fail("output shorter than a header", path);
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVEfmt ", 8) != 0 || std::memcmp(h + 36, "data", 4) != 0) {
    Fail("output is not a WAV file", path);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (Le32(h + 4) != size - 8 || Le32(h + 40) != size - 44) Fail("header does not match the length", path);
}

// Checks and removes every file in the output directory.
void CheckAndEmpty(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) Fail("output directory gone", dir);
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    if (name.rfind("Channel_", 0) != 0 && name != "CombinedMono.wav") Fail("unexpected output", path);
    CheckWav(path);
    unlink(path.c_str());
  }
  closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The tool's own console output would drown the fuzzer's; it writes only through stdio, while
  // libFuzzer and the sanitizers keep writing to descriptor 2.
  std::FILE* devnull = std::fopen("/dev/null", "w");
  if (devnull != nullptr) {
    stdout = devnull;
    stderr = devnull;
  }
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quillory-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp failed", pattern);
  g_dir = pattern;
  mkdir((g_dir + "/out").c_str(), 0700);
  // Removed at exit; a crash leaves the directory behind with the input in it.
  std::atexit([] {
    unlink((g_dir + "/input").c_str());
    rmdir((g_dir + "/out").c_str());
    rmdir(g_dir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = g_dir + "/input";
  const std::string out = g_dir + "/out";
  const int fd = open(input.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail("cannot write the input", input);
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) Fail("cannot write the input", input);
    done += static_cast<std::size_t>(n);
  }
  close(fd);

  ExtractionOptions options;
  options.inputPath = input;
  options.outputDir = out;
  // One input byte chooses the down-mix, so both paths of the splitter are reached.
  options.writeCombinedMono = size > 0 && (data[size - 1] & 1) != 0;
  const int status = ExtractionRun(options);
  if (status != 0 && status != -1) Fail("exit status", std::to_string(status));
  CheckAndEmpty(out);
  return 0;
}
