#include <csignal>
#include <vector>

#include "app/command_line.h"
#include "app/extraction_run.h"
#include "common/console.h"
#include "common/interrupt.h"

// Linux hands the arguments over as byte strings, which are already the UTF-8 list that parsing
// expects: the conversion step of a wide-character entry point is the identity here.
int main(int argc, char** argv) {
  // Before anything is opened: a closed standard descriptor would go to the first output file.
  if (!PrepareStandardStreams()) {
    WriteErrorLine("Error: Cannot open /dev/null for a closed standard stream.");
    return -1;
  }
  // A console reader that has gone away (`quillory ... | head`) must not kill the run before it
  // finalises its files: writes to the closed pipe then fail quietly instead.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<const char*> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(argv[i] != nullptr ? argv[i] : "");
  if (AnswerInformationRequest(argc, arguments.data())) return 0;

  ExtractionOptions options;
  if (!ParseCommandLine(argc, arguments.data(), options)) return -1;
  // Ctrl-C, kill or a closed terminal: the run stops at the next decoded buffer and finalises its
  // files; the process then ends by that signal, as a shell or make expects of an interrupt.
  InstallInterruptHandlers();
  const int status = ExtractionRun(options);
  if (InterruptSignal() != 0) EndByInterruptSignal();
  return status;
}
