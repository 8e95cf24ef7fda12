/*
 * Imitates the MediaPlatform calls against a script. Call records each failable call and decides
 * from FailCall or FailNthCall whether it fails. Every handle given out is the address of a heap
 * Object kept in objects_, and Find maps a handle back to its Object, counting any unknown or
 * released one as a misuse. Objects are only flagged released, never erased, so addresses stay
 * unique and a stale handle is still caught. ReadSample walks `reads` through nextRead_, while
 * LiveObjects and the lock flag let Shutdown and Release(MediaBuffer) check the order of releases.
 */
#include "support/scripted_platform.h"

namespace {

// Gives the names used in recorded call strings; "?" covers a value outside the listed
// enumerators.
const char* AttributeName(MediaAttribute key) {
  switch (key) {
    case MediaAttribute::MajorType: return "MajorType";
    case MediaAttribute::Subtype: return "Subtype";
    case MediaAttribute::BitsPerSample: return "BitsPerSample";
    case MediaAttribute::SamplesPerSecond: return "SamplesPerSecond";
    case MediaAttribute::NumChannels: return "NumChannels";
    case MediaAttribute::AllSamplesIndependent: return "AllSamplesIndependent";
  }
  return "?";
}

const char* GuidName(MediaGuid value) {
  switch (value) {
    case MediaGuid::AudioMajorType: return "Audio";
    case MediaGuid::PcmSubtype: return "Pcm";
  }
  return "?";
}

}  // namespace

// Every handle the stand-in gives out points to one of these; the handle types stay opaque.
struct ScriptedPlatform::Object {
  std::string label;  // "reader", "type:requested", "type:current", "sample", "buffer"
  bool released = false;
  std::map<MediaAttribute, std::uint32_t> values;  // a type's UINT32 attributes
  std::string bytes;                               // a sample's data; a buffer copies its sample's
  bool locked = false;
};

// By default GetCurrentMediaType reports 2 channels, 44100 per second and 16 bits, and GetDuration
// reports a UInt64 of 10'000'000.
ScriptedPlatform::ScriptedPlatform()
    : currentTypeAttributes{{MediaAttribute::NumChannels, 2},
                            {MediaAttribute::SamplesPerSecond, 44100},
                            {MediaAttribute::BitsPerSample, 16}},
      duration(UInt64Duration(10'000'000)) {}

ScriptedPlatform::~ScriptedPlatform() = default;

PropertyValue ScriptedPlatform::UInt64Duration(std::uint64_t units) {
  PropertyValue v;
  v.type = PropertyValue::Type::UInt64;
  v.uint64Value = units;
  return v;
}

void ScriptedPlatform::FailCall(const std::string& name, int occurrence) {
  failName_ = name;
  failOccurrence_ = occurrence;
}

void ScriptedPlatform::FailNthCall(int index) { failIndex_ = index; }

int ScriptedPlatform::LiveObjects() const {
  int live = 0;
  for (const auto& o : objects_) live += o->released ? 0 : 1;
  return live;
}

std::string ScriptedPlatform::CallLog() const {
  std::string log;
  for (const auto& c : calls) log += (log.empty() ? "" : ", ") + c;
  return log;
}

// failableCalls_ is raised before the check, so the first call is number 1 and an index of 0, the
// default, never fails. Names match by prefix: FailCall("GetUInt32", 2) fails the second call
// whose string starts with "GetUInt32", whatever its key. callCounts_ only counts calls matching
// failName_.
bool ScriptedPlatform::Call(const std::string& call) {
  Record(call);
  ++failableCalls_;
  bool fail = failIndex_ == failableCalls_;
  if (!failName_.empty() && call.compare(0, failName_.size(), failName_) == 0) {
    fail = fail || ++callCounts_[failName_] == failOccurrence_;
  }
  return !fail;
}

// Each Object sits behind a unique_ptr, so its address (the handle) does not move when objects_
// grows.
ScriptedPlatform::Object* ScriptedPlatform::NewObject(const std::string& label) {
  objects_.push_back(std::make_unique<Object>());
  objects_.back()->label = label;
  return objects_.back().get();
}

// Returns null and counts a misuse both for a pointer never handed out and for one already
// released. Callers still return the result Call gave them.
ScriptedPlatform::Object* ScriptedPlatform::Find(const void* handle) {
  for (const auto& o : objects_) {
    if (o.get() == handle && !o->released) return o.get();
  }
  ++misuses;
  return nullptr;
}

void ScriptedPlatform::ReleaseObject(const void* handle, const char* kind) {
  Object* o = Find(handle);
  // A bad handle is logged as "Release(invalid <kind>)", e.g. "Release(invalid sample)", so the
  // log shows which overload got it.
  Record(std::string("Release(") + (o != nullptr ? o->label : std::string("invalid ") + kind) + ")");
  if (o != nullptr) o->released = true;
}

bool ScriptedPlatform::Startup() { return Call("Startup"); }

void ScriptedPlatform::Shutdown() {
  Record("Shutdown");
  if (LiveObjects() != 0) ++misuses;  // shutdown must come after every release
}

bool ScriptedPlatform::CreateSourceReader(const std::string& utf8Path, MediaSourceReader** reader) {
  // The path is stored even when the call is scripted to fail.
  openedPath = utf8Path;
  if (!Call("CreateSourceReader")) return false;
  *reader = reinterpret_cast<MediaSourceReader*>(NewObject("reader"));
  return true;
}

bool ScriptedPlatform::CreateMediaType(MediaType** type) {
  if (!Call("CreateMediaType")) return false;
  *type = reinterpret_cast<MediaType*>(NewObject("type:requested"));
  return true;
}

bool ScriptedPlatform::SetGuid(MediaType* type, MediaAttribute key, MediaGuid value) {
  const bool ok = Call(std::string("SetGuid(") + AttributeName(key) + "," + GuidName(value) + ")");
  Find(type);
  return ok;
}

bool ScriptedPlatform::SetUInt32(MediaType* type, MediaAttribute key, std::uint32_t value) {
  const bool ok = Call(std::string("SetUInt32(") + AttributeName(key) + "," + std::to_string(value) + ")");
  Object* o = Find(type);
  // Values are stored only on success, so a failed set is invisible to a later GetUInt32 on that
  // type.
  if (ok && o != nullptr) o->values[key] = value;
  return ok;
}

bool ScriptedPlatform::SetCurrentMediaType(MediaSourceReader* reader, MediaType* type) {
  const bool ok = Call("SetCurrentMediaType");
  Find(reader);
  Find(type);
  return ok;
}

bool ScriptedPlatform::GetCurrentMediaType(MediaSourceReader* reader, MediaType** type) {
  const bool ok = Call("GetCurrentMediaType");
  Find(reader);
  if (!ok) return false;
  // Each success makes a new Object holding a copy of currentTypeAttributes as they are now. Later
  // changes by the test do not reach a type already handed out.
  Object* o = NewObject("type:current");
  o->values = currentTypeAttributes;
  *type = reinterpret_cast<MediaType*>(o);
  return true;
}

bool ScriptedPlatform::GetUInt32(MediaType* type, MediaAttribute key, std::uint32_t* value) {
  const bool ok = Call(std::string("GetUInt32(") + AttributeName(key) + ")");
  Object* o = Find(type);
  if (!ok || o == nullptr) return false;
  const auto it = o->values.find(key);
  if (it == o->values.end()) return false;  // a missing key fails and leaves the target untouched
  *value = it->second;
  return true;
}

bool ScriptedPlatform::GetDuration(MediaSourceReader* reader, PropertyValue* value) {
  const bool ok = Call("GetDuration");
  Find(reader);
  if (ok) *value = duration;
  return ok;
}

void ScriptedPlatform::ClearProperty(PropertyValue* value) {
  Record("ClearProperty");
  *value = PropertyValue{};
}

bool ScriptedPlatform::ReadSample(MediaSourceReader* reader, std::uint32_t* streamFlags, MediaSample** sample) {
  const bool ok = Call("ReadSample");
  Find(reader);
  // A failure from Call returns before nextRead_ moves, so it uses up no scripted read. A
  // ScriptedRead::Fail does use one, and it writes neither flags nor sample.
  if (!ok) return false;
  const ScriptedRead read = nextRead_ < reads.size() ? reads[nextRead_] : ScriptedRead::EndOfStream();
  ++nextRead_;
  if (read.kind == ScriptedRead::Kind::Fail) return false;
  *streamFlags = read.kind == ScriptedRead::Kind::EndOfStream ? kStreamFlagEndOfStream : 0;
  *sample = nullptr;
  // NoSample and a bare EndOfStream leave *sample null. Sample and EndOfStreamWithSample create a
  // "sample" Object with a copy of the bytes.
  if (read.withSample) {
    Object* o = NewObject("sample");
    o->bytes = read.bytes;
    *sample = reinterpret_cast<MediaSample*>(o);
  }
  return true;
}

bool ScriptedPlatform::ConvertToContiguousBuffer(MediaSample* sample, MediaBuffer** buffer) {
  const bool ok = Call("ConvertToContiguousBuffer");
  Object* s = Find(sample);
  if (!ok || s == nullptr) return false;
  // The buffer gets its own copy of the sample's bytes, so releasing the sample leaves it intact.
  Object* b = NewObject("buffer");
  b->bytes = s->bytes;
  *buffer = reinterpret_cast<MediaBuffer*>(b);
  return true;
}

bool ScriptedPlatform::Lock(MediaBuffer* buffer, const std::uint8_t** data, std::uint32_t* currentLength) {
  const bool ok = Call("Lock");
  Object* b = Find(buffer);
  if (!ok || b == nullptr) return false;
  // Locking an already locked buffer is a misuse, but the lock still succeeds. The data pointer
  // aims into the buffer Object's string, which lives as long as the platform does.
  if (b->locked) ++misuses;
  b->locked = true;
  *data = reinterpret_cast<const std::uint8_t*>(b->bytes.data());
  *currentLength = static_cast<std::uint32_t>(b->bytes.size());
  return true;
}

bool ScriptedPlatform::Unlock(MediaBuffer* buffer) {
  const bool ok = Call("Unlock");
  Object* b = Find(buffer);
  // The flag is cleared even when Unlock is scripted to fail, so a failed Unlock does not turn the
  // later Release into a misuse.
  if (b != nullptr) {
    if (!b->locked) ++misuses;
    b->locked = false;
  }
  return ok;
}

void ScriptedPlatform::Release(MediaSourceReader* reader) { ReleaseObject(reader, "reader"); }
void ScriptedPlatform::Release(MediaType* type) { ReleaseObject(type, "type"); }
void ScriptedPlatform::Release(MediaSample* sample) { ReleaseObject(sample, "sample"); }

void ScriptedPlatform::Release(MediaBuffer* buffer) {
  // Checked before ReleaseObject marks it released. A still locked buffer costs one misuse,
  // besides any misuse Find counts for a bad handle.
  for (const auto& o : objects_) {
    if (o.get() == static_cast<const void*>(buffer) && !o->released && o->locked) ++misuses;  // unlock first
  }
  ReleaseObject(buffer, "buffer");
}
