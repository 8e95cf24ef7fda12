/*
 * Plays back a script of Open results, format, duration and blocks through the AudioDecoder calls.
 * Each call's name goes into `calls`, and any call made in the wrong state adds to `misuses`;
 * open_ and ended_ hold that state.
 */
#include "support/scripted_decoder.h"

std::string ScriptedDecoder::CallLog() const {
  std::string log;
  for (const auto& c : calls) log += (log.empty() ? "" : ", ") + c;
  return log;
}

AudioDecoder::OpenResult ScriptedDecoder::Open(const std::string& path) {
  calls.push_back("Open(" + path + ")");
  if (open_) ++misuses;
  open_ = openResult.status == OpenStatus::Opened;
  return openResult;
}

StreamFormat ScriptedDecoder::Format() const {
  calls.push_back("Format");
  if (!open_) ++misuses;
  return format;
}

double ScriptedDecoder::DurationSeconds() const {
  calls.push_back("DurationSeconds");
  if (!open_) ++misuses;
  return durationSeconds;
}

AudioDecoder::BlockResult ScriptedDecoder::NextBlock(PcmBuffer* block) {
  calls.push_back("NextBlock");
  if (!open_ || ended_) ++misuses;
  // A call past the script's end yields End, so `blocks` is never indexed out of range.
  const ScriptedBlock next = next_ < blocks.size() ? blocks[next_] : ScriptedBlock::End();
  ++next_;
  if (next.status != BlockStatus::Block) {
    ended_ = true;
    return {next.status, next.reason};
  }
  // The block's pointer aims into current_, so it stays valid only until the next data block
  // replaces it.
  current_ = next.bytes;
  block->data = reinterpret_cast<const std::uint8_t*>(current_.data());
  block->currentLength = static_cast<std::uint32_t>(current_.size());
  return {BlockStatus::Block, {}};
}

void ScriptedDecoder::Close() {
  if (onClose) onClose();
  calls.push_back("Close");
  if (!open_) ++misuses;
  open_ = false;
}
