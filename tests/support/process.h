#pragma once

#include <string>
#include <vector>

// Runs a program (no shell) and collects what it printed. Used to run the built tool end to end
// and to make fixtures with the ffmpeg command.
struct ProcessResult {
  int exitStatus = -1;  // the status the shell would show (0..255), or 128 + signal
  std::string out;
  std::string err;
};

// `stdinPath` empty means /dev/null. `fileSizeLimit` > 0 lowers RLIMIT_FSIZE in the child (and
// ignores SIGXFSZ there), as `ulimit -f` would.
ProcessResult RunProcess(const std::vector<std::string>& argv, long long fileSizeLimit = 0);

// Temporary directory removed with everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);
bool PathExists(const std::string& path);
