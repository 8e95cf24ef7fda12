/*
 * Turns the decoder's results into the reader's statuses and prints its messages: a failed open or
 * read writes a fixed sentence, then a cause line with the input path and the decoder's reason.
 */
#include "decode/audio_stream_reader.h"

#include "common/console.h"
#include "common/interrupt.h"

bool AudioStreamReader::Open(const std::string& inputPath) {
  // Releases any input still open before the decoder is opened again; the path is stored first so
  // that failure messages name this input.
  Close();
  inputPath_ = inputPath;
  const AudioDecoder::OpenResult result = decoder_.Open(inputPath);
  switch (result.status) {
    case AudioDecoder::OpenStatus::Opened:
      // Set only on Opened, so Close calls the decoder's Close only when Open acquired something.
      open_ = true;
      format_ = decoder_.Format();
      return true;
    case AudioDecoder::OpenStatus::CannotRead:
      WriteFailure("Failed to create source reader.", result.reason);
      return false;
    case AudioDecoder::OpenStatus::NoUsableAudio:
      WriteFailure("Failed to set media type.", result.reason);
      return false;
  }
  // Reached only by a status outside the listed values.
  return false;
}

double AudioStreamReader::ReadDuration() const { return open_ ? decoder_.DurationSeconds() : 0.0; }

ReadStatus AudioStreamReader::ReadNextBuffer(PcmBuffer* buffer) {
  const AudioDecoder::BlockResult result = decoder_.NextBlock(buffer);
  switch (result.status) {
    case AudioDecoder::BlockStatus::Block:
      return ReadStatus::BufferReady;
    case AudioDecoder::BlockStatus::End:
      return ReadStatus::EndOfStream;
    case AudioDecoder::BlockStatus::Failed:
      break;
  }
  // A read that a stop request cut short is no fault of the input; the run says why it stops.
  if (InterruptSignal() == 0) WriteFailure("Failed to read sample.", result.reason);
  return ReadStatus::ReadFailed;
}

void AudioStreamReader::Close() {
  // Makes repeated calls, including the destructor's, do nothing.
  if (!open_) return;
  open_ = false;
  decoder_.Close();
}

void AudioStreamReader::WriteFailure(const char* message, const std::string& reason) const {
  WriteErrorLine(message);
  WriteCauseLine(inputPath_, reason);
}
