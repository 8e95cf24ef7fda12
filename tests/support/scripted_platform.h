#pragma once

// A stand-in for the decoding platform: it records every call in order and can be scripted to
// fail any one of them, to report chosen output-type attributes, a chosen duration and a chosen
// sequence of reads.
//
// How to script it (all fields are public and may be changed between calls):
//
//   ScriptedPlatform platform;
//   platform.FailCall("SetCurrentMediaType");          // fail the 1st call of that name
//   platform.FailCall("ReadSample", 3);                // ...or its 3rd call
//   platform.FailNthCall(5);                           // ...or the 5th failable call of any name
//   platform.currentTypeAttributes.erase(MediaAttribute::SamplesPerSecond);  // attribute missing
//   platform.currentTypeAttributes[MediaAttribute::NumChannels] = 6;
//   platform.duration = ScriptedPlatform::UInt64Duration(1ULL << 63);        // or Failing...
//   platform.reads = {ScriptedRead::Sample("abcd"), ScriptedRead::NoSample(),
//                     ScriptedRead::EndOfStream()};  // reads after the last one: end of stream
//
// Every call appends one string to `calls`:
//   "Startup", "Shutdown", "CreateSourceReader", "CreateMediaType",
//   "SetGuid(MajorType,Audio)", "SetGuid(Subtype,Pcm)", "SetUInt32(BitsPerSample,16)", ...,
//   "SetCurrentMediaType", "GetCurrentMediaType", "GetUInt32(NumChannels)", "GetDuration",
//   "ClearProperty", "ReadSample", "ConvertToContiguousBuffer", "Lock", "Unlock",
//   "Release(reader)", "Release(type:requested)", "Release(type:current)", "Release(sample)",
//   "Release(buffer)".
// A failed call is recorded with the same string (a test reads the failure from its script).
//
// Objects are checked: releasing an unknown or already released handle, or passing one to a call,
// counts in `misuses`; `LiveObjects()` is the number of objects handed out and not yet released.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decode/media_platform.h"

struct ScriptedRead {
  enum class Kind { Sample, NoSample, EndOfStream, Fail };
  Kind kind = Kind::EndOfStream;
  std::string bytes;        // the sample's data (Sample, or EndOfStream with a sample)
  bool withSample = false;  // EndOfStream only: a sample comes with the end flag

  static ScriptedRead Sample(std::string data) { return {Kind::Sample, std::move(data), true}; }
  static ScriptedRead NoSample() { return {Kind::NoSample, {}, false}; }
  static ScriptedRead EndOfStream() { return {Kind::EndOfStream, {}, false}; }
  static ScriptedRead EndOfStreamWithSample(std::string data) { return {Kind::EndOfStream, std::move(data), true}; }
  static ScriptedRead Fail() { return {Kind::Fail, {}, false}; }
};

class ScriptedPlatform : public MediaPlatform {
 public:
  ScriptedPlatform();
  ~ScriptedPlatform() override;

  // --- The script ---
  // Fails the `occurrence`-th call (from 1) whose recorded name starts with `name`.
  void FailCall(const std::string& name, int occurrence = 1);
  // Fails the `index`-th call (from 1) among the calls that can fail (every call but Shutdown,
  // ClearProperty and the Release calls).
  void FailNthCall(int index);

  // Attributes of the type that GetCurrentMediaType returns; a key left out is missing.
  std::map<MediaAttribute, std::uint32_t> currentTypeAttributes;
  // What GetDuration writes on success (it writes nothing when scripted to fail).
  PropertyValue duration;
  static PropertyValue UInt64Duration(std::uint64_t units);
  // The results of successive ReadSample calls; once used up, every read is EndOfStream.
  std::vector<ScriptedRead> reads;

  // --- What happened ---
  std::vector<std::string> calls;
  int misuses = 0;
  int LiveObjects() const;
  // Number of failable calls made so far (for a sweep: run once, then fail 1..FailableCalls()).
  int FailableCalls() const { return failableCalls_; }
  // The calls joined with ", " for readable expectations.
  std::string CallLog() const;

  // --- MediaPlatform ---
  bool Startup() override;
  void Shutdown() override;
  bool CreateSourceReader(const std::string& utf8Path, MediaSourceReader** reader) override;
  bool CreateMediaType(MediaType** type) override;
  bool SetGuid(MediaType* type, MediaAttribute key, MediaGuid value) override;
  bool SetUInt32(MediaType* type, MediaAttribute key, std::uint32_t value) override;
  bool SetCurrentMediaType(MediaSourceReader* reader, MediaType* type) override;
  bool GetCurrentMediaType(MediaSourceReader* reader, MediaType** type) override;
  bool GetUInt32(MediaType* type, MediaAttribute key, std::uint32_t* value) override;
  bool GetDuration(MediaSourceReader* reader, PropertyValue* value) override;
  void ClearProperty(PropertyValue* value) override;
  bool ReadSample(MediaSourceReader* reader, std::uint32_t* streamFlags, MediaSample** sample) override;
  bool ConvertToContiguousBuffer(MediaSample* sample, MediaBuffer** buffer) override;
  bool Lock(MediaBuffer* buffer, const std::uint8_t** data, std::uint32_t* currentLength) override;
  bool Unlock(MediaBuffer* buffer) override;
  void Release(MediaSourceReader* reader) override;
  void Release(MediaType* type) override;
  void Release(MediaSample* sample) override;
  void Release(MediaBuffer* buffer) override;

  // The path that CreateSourceReader was given.
  std::string openedPath;

 private:
  struct Object;
  // Records `call` and tells whether the script makes it fail.
  bool Call(const std::string& call);
  void Record(const std::string& call) { calls.push_back(call); }
  Object* NewObject(const std::string& label);
  Object* Find(const void* handle);
  void ReleaseObject(const void* handle, const char* kind);

  std::vector<std::unique_ptr<Object>> objects_;
  std::string failName_;
  int failOccurrence_ = 0;
  int failIndex_ = 0;
  int failableCalls_ = 0;
  std::map<std::string, int> callCounts_;
  std::size_t nextRead_ = 0;
};
