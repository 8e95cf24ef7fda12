// The built tool, end to end, on fixtures made by the tests: the paths a user meets.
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

// The completion text starts with a newline that ends the last progress line after its carriage
// return. ExpectSuccessConsole cuts exactly this suffix off standard output before it parses the
// progress lines.
const std::string kComplete = "\nAudio extraction complete.\n";

// The built executable is argv[0] and the test's arguments follow it. fileSizeLimit goes straight
// to RunProcess; only FileSizeLimitHitInTheMiddle passes one (20000), and every other test uses
// the default 0.
ProcessResult RunTool(const std::vector<std::string>& args, long long fileSizeLimit = 0) {
  std::vector<std::string> argv = {QUILLORY_EXECUTABLE};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, fileSizeLimit);
}

// Standard output of a successful run: progress lines only, the last at 100, then the completion.
void ExpectSuccessConsole(const ProcessResult& r) {
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_GE(r.out.size(), kComplete.size());
  EXPECT_EQ(r.out.substr(r.out.size() - kComplete.size()), kComplete);
  const std::string progress = r.out.substr(0, r.out.size() - kComplete.size());
  const std::string prefix = "[Progress] Processing: ";
  std::string last;
  // The progress text is walked one carriage-return-terminated line at a time. If nothing precedes
  // the completion text, the loop never runs, `last` stays empty and the final check fails.
  for (std::size_t start = 0, end; start < progress.size(); start = end + 1) {
    end = progress.find('\r', start);
    // A trailing fragment with no carriage return makes find return npos, so the parse stops at
    // that point.
    ASSERT_NE(end, std::string::npos) << "progress text not ended by a carriage return";
    const std::string line = progress.substr(start, end - start);
    ASSERT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
    ASSERT_EQ(line.back(), '%') << line;
    // Only digits, '.', 'e', '+' and '-' may sit between the prefix and the '%'. For "[Progress]
    // Processing: 12.5%" the first other character is the '%' at line.size() - 1, so the line
    // passes.
    ASSERT_EQ(line.find_first_not_of("0123456789.e+-", prefix.size()), line.size() - 1) << line;
    last = line;
  }
  // Earlier lines may hold any number, but the run must end on exactly "100%", written without
  // decimals.
  EXPECT_EQ(last, prefix + "100%");
}

// Each channel file holds exactly that channel of the reference decode, and the combined file (when
// expected) the truncated average; every file is a valid mono 16-bit WAV at the source's rate.
void ExpectSplitMatches(const std::string& input, const std::string& outDir, int channels, int rate, bool combined) {
  // The expected samples come from an independent decode to interleaved 16-bit PCM, with frames =
  // bytes / (2 * channels). For the stereo fixture, 0.5 s at 44100 Hz gives 22050 frames, or 88200
  // bytes.
  const std::string pcm = ReferenceDecodeS16(input);
  ASSERT_FALSE(pcm.empty());
  const std::size_t frames = pcm.size() / (2 * channels);
  // Every output must give this same IndependentWavInfo text; for the stereo fixture it is "1 2
  // 44100 22050".
  const std::string info = "1 2 " + std::to_string(rate) + " " + std::to_string(frames);
  for (int c = 0; c < channels; ++c) {
    // File names are 1-based: channel index 0 is written to Channel_1.wav.
    const std::string path = outDir + "/Channel_" + std::to_string(c + 1) + ".wav";
    WavFile wav;
    std::string why;
    ASSERT_TRUE(ReadToolWav(path, &wav, &why)) << path << ": " << why;
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.bitsPerSample, 16);
    EXPECT_EQ(wav.sampleRate, static_cast<std::uint32_t>(rate));
    // ChannelOf picks channel c out of the interleaved reference, and an empty FirstDifference
    // result counts as a match.
    EXPECT_EQ(FirstDifference(ChannelOf(pcm, channels, c), wav.data), "") << "channel " << c + 1;
    EXPECT_EQ(IndependentWavInfo(path), info) << path;
  }
  const std::string combinedPath = outDir + "/CombinedMono.wav";
  // Without the down-mix, the combined file must not exist at all; an empty file would fail this
  // check.
  if (!combined) {
    EXPECT_FALSE(PathExists(combinedPath));
    return;
  }
  WavFile wav;
  std::string why;
  ASSERT_TRUE(ReadToolWav(combinedPath, &wav, &why)) << why;
  EXPECT_EQ(FirstDifference(TruncatedAverage(pcm, channels), wav.data), "") << "combined";
  EXPECT_EQ(IndependentWavInfo(combinedPath), info);
}

// A tone fixture of `channels` channels encoded with `codec`.
std::string ToneFixture(const std::string& name, int channels, int rate, double seconds, const std::string& layout,
                        const std::string& codec) {
  // ToneSource supplies the input options and the encoder choice is appended after them, so
  // MakeFixture gets the input first and the codec last.
  auto args = ToneSource(channels, rate, seconds, layout);
  args.insert(args.end(), {"-c:a", codec});
  return MakeFixture(name, args);
}

// These builders run each time a test needs the file (TrailingSlashOnTheOutputDirectory calls
// StereoWav twice), always with the same name and arguments.
std::string StereoWav() { return ToneFixture("stereo.wav", 2, 44100, 0.5, "stereo", "pcm_s16le"); }
std::string FourChannelWav() { return ToneFixture("quad.wav", 4, 8000, 0.25, "quad", "pcm_s16le"); }
std::string Mono() { return ToneFixture("mono.wav", 1, 22050, 0.3, "mono", "pcm_s16le"); }
std::string Flac51() { return ToneFixture("tones-5.1.flac", 6, 48000, 0.4, "5.1", "flac"); }
// The empty layout leaves the twelve channels without a named layout.
std::string Wav12() { return ToneFixture("twelve.wav", 12, 16000, 0.25, "", "pcm_s16le"); }

// One row of the split table: how to build the source, the channel count and rate it must keep,
// and how the tool is called.
struct SplitCase {
  const char* name;
  std::string (*fixture)();
  int channels;
  int rate;
  const char* flag;  // third argument, or nullptr for none
  bool combined;     // whether CombinedMono.wav is expected
};

std::string VideoWithStereo() {
  // The test pattern is input 0 and the tones are input 1, so the maps take the picture from the
  // first and the audio from the second.
  auto args = std::vector<std::string>{"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.5"};
  const auto tones = ToneSource(2, 44100, 0.5, "stereo");
  args.insert(args.end(), tones.begin(), tones.end());
  // The fast AAC coder: the default one overshoots full scale on these tones, and the tool would
  // rightly report the clipped samples.
  args.insert(args.end(),
              {"-map", "0:v", "-map", "1:a", "-c:v", "mpeg4", "-c:a", "aac", "-aac_coder", "fast", "-shortest"});
  return MakeFixture("video-stereo.mp4", args);
}

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

// Each case runs the tool into a fresh directory and checks the console, every sample, and that
// nothing else was written. Flac51DownMix, for example, must leave 6 + 1 = 7 entries.
TEST_P(SplitTest, WritesEveryChannelBitExact) {
  const SplitCase& c = GetParam();
  const std::string input = c.fixture();
  TempDir out;
  std::vector<std::string> args = {input, out.path()};
  if (c.flag != nullptr) args.push_back(c.flag);
  const ProcessResult r = RunTool(args);
  ExpectSuccessConsole(r);
  ExpectSplitMatches(input, out.path(), c.channels, c.rate, c.combined);
  EXPECT_EQ(ListDirectory(out.path()).size(), static_cast<std::size_t>(c.channels + (c.combined ? 1 : 0)));
}

// The cases show how the third argument is read: "true" and "1" ask for CombinedMono.wav, "TRUE"
// does not, and a one-channel source gets none even when asked. The lambda names each instance
// after its case's name field.
INSTANTIATE_TEST_SUITE_P(
    Sources, SplitTest,
    ::testing::Values(SplitCase{"StereoWav", StereoWav, 2, 44100, nullptr, false},
                      SplitCase{"StereoWavDownMix", StereoWav, 2, 44100, "true", true},
                      SplitCase{"StereoWavOtherFlag", StereoWav, 2, 44100, "TRUE", false},
                      SplitCase{"MonoDownMixAsked", Mono, 1, 22050, "1", false},
                      SplitCase{"Flac51DownMix", Flac51, 6, 48000, "true", true},
                      SplitCase{"TwelveChannelWav", Wav12, 12, 16000, nullptr, false},
                      SplitCase{"VideoWithStereoAac", VideoWithStereo, 2, 44100, "1", true}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

// With a trailing slash on the directory argument, the files still land directly in it, where
// ExpectSplitMatches looks them up by the path without the slash.
TEST(Run, TrailingSlashOnTheOutputDirectory) {
  TempDir out;
  const ProcessResult r = RunTool({StereoWav(), out.path() + "/"});
  ExpectSuccessConsole(r);
  ExpectSplitMatches(StereoWav(), out.path(), 2, 44100, false);
}

// One refused run: how to make the input, whether the output directory exists, an optional third
// argument, and the exact standard error text.
struct FailureCase {
  const char* name;
  std::string message;  // what standard error must hold, "%IN%" and "%OUT%" replaced by the paths
  std::string (*input)(const TempDir& scratch);
  bool outputDirExists;
  const char* flag;
};

// Every occurrence is replaced, searching from the start each time; "%OUT%/a %OUT%/b" with "/t"
// gives "/t/a /t/b".
std::string Replace(std::string text, const std::string& key, const std::string& value) {
  for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

class FailureTest : public ::testing::TestWithParam<FailureCase> {};

// Every refused run must exit with 255 (the eight-bit exit status of the run's -1), print nothing
// on standard output, and leave outRoot empty.
TEST_P(FailureTest, EndsWithItsMessageAndNothingWritten) {
  const FailureCase& c = GetParam();
  TempDir scratch;
  TempDir outRoot;
  const std::string input = c.input(scratch);
  // When outputDirExists is false the tool gets outRoot/missing, which is never created. The empty
  // listing of outRoot afterwards therefore proves the tool did not create that directory either.
  const std::string outDir = c.outputDirExists ? outRoot.path() : outRoot / "missing";
  std::vector<std::string> args = {input, outDir};
  if (c.flag != nullptr) args.push_back(c.flag);
  const ProcessResult r = RunTool(args);
  EXPECT_EQ(r.exitStatus, 255);
  EXPECT_EQ(r.out, "");
  // The placeholders are substituted before the comparison, and the whole message must end with
  // exactly one newline.
  EXPECT_EQ(r.err, Replace(Replace(c.message, "%IN%", input), "%OUT%", outDir) + "\n");
  EXPECT_TRUE(ListDirectory(outRoot.path()).empty());
}

// The two MissingOutputDirectory cases show the order of opening: with the down-mix asked for,
// CombinedMono.wav is opened first, so its failure is reported in place of Channel_1.wav's.
// EmptyInput's message ends right after the colon because the path is empty.
INSTANTIATE_TEST_SUITE_P(
    Paths, FailureTest,
    ::testing::Values(
        FailureCase{"MissingInput", "Error: Input file does not exist: %IN%",
                    [](const TempDir& s) { return s / "no such file.wav"; }, true, "true"},
        FailureCase{"MissingNonAsciiInput", "Error: Input file does not exist: %IN%",
                    [](const TempDir& s) { return s / "caf\xC3\xA9 \xE9\x9F\xB3 \xF0\x9F\x8E\xB5.flac"; }, true,
                    nullptr},
        FailureCase{"EmptyInput", "Error: Input file does not exist: ", [](const TempDir&) { return std::string(); },
                    true, nullptr},
        FailureCase{"DirectoryInput", "Failed to create source reader.\n  %IN%: Is a directory",
                    [](const TempDir& s) { return s.path(); }, true, nullptr},
        FailureCase{"TextInput", "Failed to create source reader.\n  %IN%: Invalid data found when processing input",
                    [](const TempDir& s) {
                      // The .txt name means the tool can refuse this file only by its content.
                      WriteFileBytes(s / "notes.txt", "These are my notes, not audio.\n");
                      return s / "notes.txt";
                    },
                    true, nullptr},
        FailureCase{"VideoOnlyInput", "Failed to set media type.\n  %IN%: no audio stream",
                    [](const TempDir&) {
                      // -an drops the audio, so the file opens as media but has no audio stream,
                      // which the media-type step refuses.
                      return MakeFixture("video-only.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=0.3",
                                                            "-c:v", "mpeg4", "-an"});
                    },
                    true, nullptr},
        FailureCase{"MissingOutputDirectory",
                    "Failed to open WAV file for channel 1: %OUT%/Channel_1.wav\n"
                    "  %OUT%/Channel_1.wav: No such file or directory",
                    [](const TempDir&) { return StereoWav(); }, false, nullptr},
        FailureCase{"MissingOutputDirectoryDownMix",
                    "Failed to open combined mono WAV file: %OUT%/CombinedMono.wav\n"
                    "  %OUT%/CombinedMono.wav: No such file or directory",
                    [](const TempDir&) { return StereoWav(); }, false, "true"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Files opened before the failing one are finalised as WAVs with no samples, which is why each is
// exactly 44 bytes.
TEST(Run, ChannelThreeOfFourUnopenable) {
  TempDir out;
  // A directory in the way of Channel_3.wav cannot be opened for writing, even by root.
  ASSERT_EQ(mkdir((out / "Channel_3.wav").c_str(), 0755), 0);
  // The down-mix is asked for so that CombinedMono.wav is among the files opened before channel 3.
  const ProcessResult r = RunTool({FourChannelWav(), out.path(), "true"});
  EXPECT_EQ(r.exitStatus, 255);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Failed to open WAV file for channel 3: " + out.path() + "/Channel_3.wav\n  " + out.path() +
                       "/Channel_3.wav: Is a directory\n");
  // CombinedMono.wav, Channel_1.wav and Channel_2.wav were opened before Channel_3.wav failed.
  // Each must still read as a WAV file, and no sample was written to any of them.
  for (const char* name : {"CombinedMono.wav", "Channel_1.wav", "Channel_2.wav"}) {
    WavFile wav;
    std::string why;
    ASSERT_TRUE(ReadToolWav(out / name, &wav, &why)) << name << ": " << why;
    EXPECT_EQ(wav.fileSize, 44u) << name;
  }
  // Opening stops at the first failure, so Channel_4.wav is never created.
  EXPECT_FALSE(PathExists(out / "Channel_4.wav"));
}

// Outputs of the current run replace what was there: the 5000-byte Channel_1.wav must end up as
// the new decode. Channel_3.wav is beyond the stereo source's two channels, so it is left byte for
// byte.
TEST(Run, EarlierRunWithMoreChannelsKeepsItsHigherFiles) {
  TempDir out;
  WriteFileBytes(out / "Channel_1.wav", std::string(5000, 'x'));
  WriteFileBytes(out / "Channel_3.wav", "left by an earlier run");
  const ProcessResult r = RunTool({StereoWav(), out.path()});
  ExpectSuccessConsole(r);
  ExpectSplitMatches(StereoWav(), out.path(), 2, 44100, false);
  EXPECT_EQ(ReadFileBytes(out / "Channel_3.wav"), "left by an earlier run");
}

TEST(Run, FileSizeLimitHitInTheMiddle) {
  TempDir out;
  // 20,000 bytes per file: the stereo fixture needs 44,144 bytes for each channel file.
  const ProcessResult r = RunTool({StereoWav(), out.path(), "true"}, 20000);
  EXPECT_EQ(r.exitStatus, 255);
  // PromiseViolations returns an empty string when the run on this input and output kept to every
  // expectation it checks.
  EXPECT_EQ(PromiseViolations(r, StereoWav(), out.path()), "");
  // A failed write must never be followed by the completion message.
  EXPECT_EQ(r.out.find("Audio extraction complete."), std::string::npos);
  // Each of the three files hits the limit on its own and gets its own failure line. The lines are
  // searched for one by one, so their order is not fixed.
  for (const char* name : {"Channel_1.wav", "Channel_2.wav", "CombinedMono.wav"}) {
    const std::string path = out.path() + "/" + name;
    EXPECT_NE(r.err.find("Failed to write WAV file: " + path + "\n  " + path + ": File too large\n"), std::string::npos)
        << r.err;
    WavFile wav;
    std::string why;
    ASSERT_TRUE(ReadToolWav(out / name, &wav, &why)) << name << ": " << why;
    // Each file stops at or below the limit yet stays a readable WAV. It holds some whole 16-bit
    // samples, so its data size is positive and even.
    EXPECT_LE(wav.fileSize, 20000u);
    EXPECT_GT(wav.dataSize, 0u);
    EXPECT_EQ(wav.dataSize % 2, 0u);
    EXPECT_NE(IndependentWavInfo(out / name), "") << name;
  }
  // What did reach the files is the start of each channel, unchanged.
  const std::string pcm = ReferenceDecodeS16(StereoWav());
  WavFile left;
  std::string why;
  ASSERT_TRUE(ReadToolWav(out / "Channel_1.wav", &left, &why));
  // The bytes that reached Channel_1.wav must equal the same number of leading bytes of channel 1
  // in the reference, so samples were neither reordered nor altered before the write stopped.
  EXPECT_EQ(ChannelOf(pcm, 2, 0).substr(0, left.data.size()), left.data);
}

}  // namespace

namespace {

// Splitting a file into the directory that holds it under an output's name would empty the input
// before it is decoded. Every spelling of "the same file" is refused before anything is opened.
struct SameFileCase {
  // Names the test instance through the lambda at the end of the instantiation.
  const char* name;
  // Places the input (a copy of the stereo fixture) so that it is also one of the outputs of a run
  // into `out`; returns the path to give as the input.
  std::string (*place)(const TempDir& out, const TempDir& elsewhere);
  // The output name, relative to the output directory, that the tool must report as being the
  // input.
  const char* collidingOutput;
};

class InputIsAnOutputTest : public ::testing::TestWithParam<SameFileCase> {};

// The down-mix is asked for so that all three output names can clash. Neither the input's bytes
// nor the directory listing may change.
TEST_P(InputIsAnOutputTest, RefusesAndLeavesEverythingAlone) {
  const SameFileCase& c = GetParam();
  TempDir out;
  TempDir elsewhere;
  const std::string input = c.place(out, elsewhere);
  const std::vector<std::string> before = ListDirectory(out.path());
  // Every case places a byte copy of the stereo fixture, so the fixture itself is the expected
  // content of the input after the run.
  const std::string original = ReadFileBytes(StereoWav());

  const ProcessResult r = RunTool({input, out.path(), "true"});
  EXPECT_EQ(r.exitStatus, 255);
  EXPECT_EQ(r.out, "");
  // The message names the output path as built from the directory, for example out/Channel_1.wav
  // in OtherSpelling, even though the input was given as out/./Channel_1.wav.
  EXPECT_EQ(r.err, "Error: Output file is the input file: " + out.path() + "/" + c.collidingOutput + "\n");
  EXPECT_EQ(ReadFileBytes(input), original);
  EXPECT_EQ(ListDirectory(out.path()), before);
}

// Writes a byte copy of the stereo fixture at path and returns that path, so a lambda can place
// the input and name it in one expression.
std::string CopyOfStereo(const std::string& path) {
  WriteFileBytes(path, ReadFileBytes(StereoWav()));
  return path;
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, InputIsAnOutputTest,
    ::testing::Values(
        SameFileCase{"PlainPath", [](const TempDir& out, const TempDir&) { return CopyOfStereo(out / "Channel_2.wav"); },
                     "Channel_2.wav"},
        SameFileCase{"OtherSpelling",
                     [](const TempDir& out, const TempDir&) {
                       // Copies the fixture into out under an output's name; the input is given
                       // below through a spelling that differs from that output's path.
                       CopyOfStereo(out / "Channel_1.wav");
                       // The same file spelled with "./", so the path string differs from the
                       // output's while the file is the same.
                       return out.path() + "/./Channel_1.wav";
                     },
                     "Channel_1.wav"},
        SameFileCase{"CombinedFile",
                     [](const TempDir& out, const TempDir&) { return CopyOfStereo(out / "CombinedMono.wav"); },
                     "CombinedMono.wav"},
        SameFileCase{"SymbolicLinkToInput",
                     [](const TempDir& out, const TempDir& elsewhere) {
                       // The input lies in another directory, but Channel_2.wav in the output
                       // directory is a symbolic link to it, so writing that output would go
                       // through the link into the input.
                       const std::string real = CopyOfStereo(elsewhere / "talk.wav");
                       symlink(real.c_str(), (out / "Channel_2.wav").c_str());
                       return real;
                     },
                     "Channel_2.wav"},
        SameFileCase{"HardLinkToInput",
                     [](const TempDir& out, const TempDir& elsewhere) {
                       // A hard link gives the input a second name, Channel_1.wav, in the output
                       // directory: one file under two unrelated paths.
                       const std::string real = CopyOfStereo(elsewhere / "talk.wav");
                       link(real.c_str(), (out / "Channel_1.wav").c_str());
                       return real;
                     },
                     "Channel_1.wav"}),
    [](const ::testing::TestParamInfo<SameFileCase>& info) { return std::string(info.param.name); });

// The clash is decided by file, not by name: an input called Channel_1.wav in another directory is
// split normally.
TEST(Run, InputNamedLikeAnOutputInAnotherDirectoryWorks) {
  TempDir elsewhere;
  TempDir out;
  const std::string input = CopyOfStereo(elsewhere / "Channel_1.wav");
  const ProcessResult r = RunTool({input, out.path()});
  ExpectSuccessConsole(r);
  ExpectSplitMatches(input, out.path(), 2, 44100, false);
}

}  // namespace

namespace {

// A Linux file name is any bytes but "/" and NUL: not necessarily UTF-8, up to 255 bytes long,
// with spaces or line breaks in it. The tool reads and writes exactly the files so named, and its
// messages carry the very same bytes.
TEST(Run, NamesAreBytes) {
  // The names are a Latin-1 byte that is not valid UTF-8, a line break, two bytes that never occur
  // in UTF-8, and the 255-byte maximum. Each is used both as a directory name and as the name of
  // the input inside it.
  for (const std::string& name : {std::string("latin-1 caf\xE9"), std::string("two\nlines"), std::string("\xFF\xFE"),
                                   std::string(255, 'n')}) {
    // The trace shows the first 16 bytes of the name in hex, since the raw bytes may not print.
    SCOPED_TRACE(Hex(name.substr(0, 16)));
    TempDir root;
    const std::string dir = root / name;
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string input = CopyOfStereo(dir + "/" + name);
    // The down-mix is asked for so that all three outputs are written under the odd directory
    // name.
    ExpectSuccessConsole(RunTool({input, dir, "true"}));
    ExpectSplitMatches(input, dir, 2, 44100, true);

    // The input is no directory: opening the first output in it fails, and the message names it.
    const ProcessResult r = RunTool({input, input});
    EXPECT_EQ(r.exitStatus, 255);
    EXPECT_EQ(r.err, "Failed to open WAV file for channel 1: " + input + "/Channel_1.wav\n  " + input +
                         "/Channel_1.wav: Not a directory\n");
  }
}

}  // namespace
