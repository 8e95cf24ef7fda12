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

// Called first thing in main, before anything is opened. Each of the descriptors 0, 1 and 2 that
// the process was started without is opened on /dev/null: otherwise the first files the tool
// opens would get those numbers, and console text would be written into them. Then notes whether
// standard output is a terminal; until this has run it counts as a file or pipe. False, with the
// closed descriptors left as they are, when /dev/null cannot be opened: the caller must then stop
// before it opens any file.
bool PrepareStandardStreams();

// Writes one progress line, `line` being its text ended by a carriage return.
//
// To a file or pipe the bytes of `line` are written exactly as they are. On a terminal, a line
// shorter than the one it overwrites is padded with spaces to that one's length before its
// carriage return, so that no characters of the longer line stay visible ("100%" after
// "99.9773%"). Spaces rather than an erase sequence: every terminal understands them, TERM=dumb
// included.
//
// On a terminal, what is buffered is flushed if the last flush is at least
// kTerminalFlushIntervalMs ago, so the line moves while the tool works without a system call and
// a terminal redraw for every line; otherwise it waits in the buffer. Either way every line
// reaches the stream, in order; WriteOutputLine, WriteErrorLine and the end of the process flush
// whatever is still pending.
void WriteProgress(std::string_view line);

// 50 ms: twenty updates a second on a terminal.
inline constexpr int kTerminalFlushIntervalMs = 50;

// Writes `text` and an end of line to standard output and flushes it. On a terminal, a progress
// line that `text` would overwrite from its start (text not beginning with a line feed) is
// blanked first.
void WriteOutputLine(std::string_view text);

// Flushes pending standard output, then writes `text` and an end of line to standard error. When
// standard output is a terminal and a progress line stands on it, that line is blanked first, so
// a message shorter than it ("Failed to read sample.") is not followed by the rest of the line.
void WriteErrorLine(std::string_view text);

// The line that may follow a failure message on standard error, naming the file concerned and why
// the step failed: "  <path>: <reason>", the path as its exact bytes. The failure message itself
// stays a fixed sentence, so that callers that match it keep working.
void WriteCauseLine(std::string_view path, std::string_view reason);
