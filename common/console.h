#pragma once

// The tool's two console streams. Text is UTF-8 bytes and is written as it is, so a path with
// accented letters, CJK or emoji prints as the user typed it.
//
// Standard output carries only the progress line and the completion message; it is buffered by
// the C library (fully when it is a pipe or file). Standard error carries every other message, is
// unbuffered, and is "tied" to standard output: pending progress text is flushed before any error
// text, so on a terminal an error starts at the beginning of the line that the carriage return
// left. A console stream that cannot be written (a closed pipe, a full disk) is never an error of
// the extraction: failures here are ignored, and SIGPIPE is ignored by the entry point.

#include <string_view>

// Writes `text` to standard output. When standard output is a terminal, what is buffered is
// flushed if the last flush is at least kTerminalFlushIntervalMs ago, so the progress line moves
// while the tool works without a system call and a terminal redraw for every line; otherwise it
// waits in the buffer. Either way every text reaches the stream, in order; WriteOutputLine,
// WriteErrorLine and the end of the process flush whatever is still pending.
void WriteOutput(std::string_view text);

// 50 ms: twenty updates a second on a terminal.
inline constexpr int kTerminalFlushIntervalMs = 50;

// Writes `text` and an end of line to standard output and flushes it.
void WriteOutputLine(std::string_view text);

// Flushes pending standard output, then writes `text` and an end of line to standard error.
void WriteErrorLine(std::string_view text);

// The line that may follow a failure message on standard error, naming the file concerned and why
// the step failed: "  <path>: <reason>", the path as its exact bytes. The failure message itself
// stays a fixed sentence, so that callers that match it keep working.
void WriteCauseLine(std::string_view path, std::string_view reason);
