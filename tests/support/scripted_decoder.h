#pragma once

// A stand-in for the decoder: it records every call in order, and can be scripted to fail Open
// either way, to report a chosen format and duration, and to hand out a chosen sequence of blocks,
// ends and failures.
//
//   ScriptedDecoder decoder;
//   decoder.openResult = ScriptedDecoder::OpenFails(AudioDecoder::OpenStatus::CannotRead, "why");
//   decoder.format = {6, 48000, 16};
//   decoder.durationSeconds = 2.5;
//   decoder.blocks = {ScriptedBlock::Data("abcd"), ScriptedBlock::Failure("Input/output error")};
//   // once the blocks are used up, every NextBlock is End
//
// Every call appends one string to `calls`: "Open(<path>)", "Format", "DurationSeconds",
// "NextBlock", "Close". A call out of order (anything before a successful Open or after Close, a
// NextBlock after End or Failed, a second Open while open) counts in `misuses`.

#include <functional>
#include <string>
#include <vector>

#include "decode/audio_decoder.h"

struct ScriptedBlock {
  AudioDecoder::BlockStatus status = AudioDecoder::BlockStatus::End;
  std::string bytes;   // Data: the block's contents
  std::string reason;  // Failure: why

  static ScriptedBlock Data(std::string bytes) { return {AudioDecoder::BlockStatus::Block, std::move(bytes), {}}; }
  static ScriptedBlock End() { return {AudioDecoder::BlockStatus::End, {}, {}}; }
  static ScriptedBlock Failure(std::string reason) {
    return {AudioDecoder::BlockStatus::Failed, {}, std::move(reason)};
  }
};

class ScriptedDecoder : public AudioDecoder {
 public:
  // --- The script ---
  OpenResult openResult;  // Opened unless set
  static OpenResult OpenFails(OpenStatus status, std::string reason) { return {status, std::move(reason)}; }
  StreamFormat format{2, 44100, 16};
  double durationSeconds = 1.0;
  std::vector<ScriptedBlock> blocks;
  // Called by Close before anything else, so that a test can look at the world at that moment.
  std::function<void()> onClose;

  // --- What happened --- (recorded by the const calls too)
  mutable std::vector<std::string> calls;
  mutable int misuses = 0;
  bool IsOpen() const { return open_; }
  std::string CallLog() const;  // the calls joined with ", "

  // --- AudioDecoder ---
  OpenResult Open(const std::string& path) override;
  StreamFormat Format() const override;
  double DurationSeconds() const override;
  BlockResult NextBlock(PcmBuffer* block) override;
  void Close() override;

 private:
  bool open_ = false;
  bool ended_ = false;
  std::size_t next_ = 0;
  std::string current_;  // the block handed out last
};
