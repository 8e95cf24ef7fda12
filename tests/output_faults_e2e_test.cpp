// The built tool when the output side fails it: a directory it may not write into, a console
// whose reader has gone. Under the sanitizer build these also show that nothing leaks on those
// paths (a leak changes the exit status and adds a report to standard error).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/fixtures.h"
#include "support/process.h"
#include "support/run_check.h"
#include "support/wav_check.h"

namespace {

std::string StereoWav() {
  auto args = ToneSource(2, 44100, 0.5, "stereo");
  args.insert(args.end(), {"-c:a", "pcm_s16le"});
  return MakeFixture("stereo.wav", args);
}

// Every channel and the down-mix of the stereo fixture, complete.
void ExpectCompleteSplit(const std::string& outDir) {
  const std::string pcm = ReferenceDecodeS16(StereoWav());
  ASSERT_FALSE(pcm.empty());
  const std::string expected[] = {ChannelOf(pcm, 2, 0), ChannelOf(pcm, 2, 1), TruncatedAverage(pcm, 2)};
  const char* names[] = {"Channel_1.wav", "Channel_2.wav", "CombinedMono.wav"};
  for (int i = 0; i < 3; ++i) {
    WavFile wav;
    std::string why;
    ASSERT_TRUE(ReadToolWav(outDir + "/" + names[i], &wav, &why)) << names[i] << ": " << why;
    EXPECT_EQ(FirstDifference(expected[i], wav.data), "") << names[i];
  }
}

// Permission bits do not stop root, so as root the tool runs as "nobody" (through setpriv), from
// a copy in a directory that nobody may read, on a copy of the input.
TEST(OutputFaults, ReadOnlyOutputDirectory) {
  TempDir work;
  ASSERT_EQ(chmod(work.path().c_str(), 0755), 0);
  const std::string tool = work / "quillory";
  WriteFileBytes(tool, ReadFileBytes(QUILLORY_EXECUTABLE));
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  const std::string input = work / "talk.wav";
  WriteFileBytes(input, ReadFileBytes(StereoWav()));
  ASSERT_EQ(chmod(input.c_str(), 0644), 0);
  const std::string out = work / "out";
  ASSERT_EQ(mkdir(out.c_str(), 0555), 0);
  ASSERT_EQ(chmod(out.c_str(), 0555), 0);  // whatever the umask

  std::vector<std::string> argv;
  if (geteuid() == 0) argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const std::string& flag : {std::string(), std::string("true")}) {
    std::vector<std::string> run = argv;
    run.insert(run.end(), {tool, input, out});
    if (!flag.empty()) run.push_back(flag);
    const ProcessResult r = RunProcess(run);
    EXPECT_EQ(r.exitStatus, 255);
    EXPECT_EQ(r.out, "");
    const std::string path = out + (flag.empty() ? "/Channel_1.wav" : "/CombinedMono.wav");
    EXPECT_EQ(r.err, (flag.empty() ? "Failed to open WAV file for channel 1: " : "Failed to open combined mono WAV file: ") +
                         path + "\n  " + path + ": Permission denied\n");
    EXPECT_EQ(PromiseViolations(r, input, out), "");
  }
  EXPECT_TRUE(ListDirectory(out).empty());
}

// The first write that fails (a full disk, a file-size limit) ends the reading: decoding the rest
// would only produce audio that has nowhere to go. The run stops at the next buffer, finalises what
// it has, says which file failed and why, and fails.
struct WriteFailureCase {
  const char* name;
  long long fileSizeLimit;       // > 0: RLIMIT_FSIZE of the run
  const char* onFullDevice;      // not null: this output name is a link to /dev/full
  std::vector<std::string> failing;  // the files that fail, in the closing order
  const char* reason;
};

class WriteFailureTest : public ::testing::TestWithParam<WriteFailureCase> {};

TEST_P(WriteFailureTest, StopsTheReadingAndSaysWhy) {
  const WriteFailureCase& c = GetParam();
  const std::string input = LongStereoMp3();
  TempDir out;
  if (c.onFullDevice != nullptr) {
    ASSERT_EQ(symlink("/dev/full", (out / c.onFullDevice).c_str()), 0);
  }
  RunOptions options;
  options.fileSizeLimit = c.fileSizeLimit;
  options.timeoutSeconds = 60;
  const ProcessResult r = RunProcess({QUILLORY_EXECUTABLE, input, out.path(), "true"}, options);
  EXPECT_EQ(r.exitStatus, 255) << r.err;
  EXPECT_EQ(PromiseViolations(r, input, out.path()), "");
  std::string messages;
  for (const std::string& name : c.failing) {
    messages += "Failed to write WAV file: " + (out / name) + "\n  " + (out / name) + ": " + c.reason + "\n";
  }
  EXPECT_EQ(r.err, messages);
  // Each writer hands 256 KiB (3 s of one channel) to the system at a time, so the failure shows
  // within the first tenth of the 30 s input; the reading stops right there.
  const std::string prefix = "[Progress] Processing: ";
  const std::size_t last = r.out.rfind(prefix);
  ASSERT_NE(last, std::string::npos) << r.out;
  EXPECT_LT(std::atof(r.out.c_str() + last + prefix.size()), 20.0) << r.out.substr(last);

  // What the files kept is the start of each channel and of the down-mix.
  const std::string pcm = ReferenceDecodeS16(input);
  const std::pair<const char*, std::string> expected[] = {
      {"Channel_1.wav", ChannelOf(pcm, 2, 0)}, {"Channel_2.wav", ChannelOf(pcm, 2, 1)},
      {"CombinedMono.wav", TruncatedAverage(pcm, 2)}};
  for (const auto& [name, samples] : expected) {
    if (!PathExists(out / name)) continue;  // a file that did not even get its header
    WavFile wav;
    std::string why;
    ASSERT_TRUE(ReadToolWav(out / name, &wav, &why)) << name << ": " << why;
    EXPECT_EQ(FirstDifference(samples.substr(0, wav.data.size()), wav.data), "") << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Causes, WriteFailureTest,
    ::testing::Values(
        WriteFailureCase{"FileSizeLimit", 100000, nullptr, {"Channel_1.wav", "Channel_2.wav", "CombinedMono.wav"},
                         "File too large"},
        // Writes to /dev/full fail as on a full disk; the file that got nothing is removed.
        WriteFailureCase{"DiskFull", 0, "Channel_2.wav", {"Channel_2.wav"}, "No space left on device"}),
    [](const ::testing::TestParamInfo<WriteFailureCase>& info) { return std::string(info.param.name); });

// `quillory … | head -c 10`: the reader of standard output goes away while the tool still has
// progress to print. That must not kill the run (no death by SIGPIPE) nor count as a failure of
// the extraction: every file is written and finalised and the status is 0.
TEST(OutputFaults, StandardOutputReaderHasGone) {
  {
    TempDir out;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);  // no reader at all: the first write fails with EPIPE
    RunOptions options;
    options.stdoutFd = fds[1];
    const ProcessResult r = RunProcess({QUILLORY_EXECUTABLE, StereoWav(), out.path(), "true"}, options);
    close(fds[1]);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ExpectCompleteSplit(out.path());
  }
  {
    TempDir out;
    const ProcessResult r = RunProcess({"bash", "-c", "\"$0\" \"$1\" \"$2\" true | head -c 10; exit ${PIPESTATUS[0]}",
                                        QUILLORY_EXECUTABLE, StereoWav(), out.path()});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string("[Progress] Processing: ").substr(0, 10));
    ExpectCompleteSplit(out.path());
  }
}

}  // namespace
