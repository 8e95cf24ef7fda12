// The built tool when the output side fails it: a directory it may not write into, a console
// whose reader has gone. Under the sanitizer build these also show that nothing leaks on those
// paths (a leak changes the exit status and adds a report to standard error).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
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
