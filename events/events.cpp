// The named routines: the shared state, and file access by file number over
// EventFile. File numbers are the library's own, from 1 upward, each standing
// for one open EventFile. Each routine that works on a file first makes sure
// it is not called from inside a change function, so a refused call changes
// none of the shared state.
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include "events/events.hpp"
#include "events/host_access.hpp"
#include "events/record_text.hpp"
#include "events/shared_state.hpp"

namespace events {

std::string NodePath;
std::int16_t FileNumber = 0;
EventRecord EventBuffer{};

namespace {

// The node held for a run, and the NodePath it was found for.
struct HeldNode {
  std::string path;
  std::optional<EventNode> node;
};

HeldNode& Held() {
  static HeldNode held;
  return held;
}

std::map<std::int16_t, EventFile>& OpenFiles() {
  static std::map<std::int16_t, EventFile> files;
  return files;
}

EventFile& CurrentFile(Place place) {
  const auto found = OpenFiles().find(FileNumber);
  if (found == OpenFiles().end()) throw EventError(ErrorNumber::BadFileNumber, place);
  return found->second;
}

std::int16_t LowestFreeFileNumber() {
  std::int16_t number = 1;
  for (const auto& entry : OpenFiles()) {
    if (entry.first != number) break;
    if (number == std::numeric_limits<std::int16_t>::max()) {
      throw EventError(ErrorNumber::NoFreeHandle, Place::OpenEventFile, EMFILE);
    }
    ++number;
  }
  return number;
}

// Runs a step on the file just opened; if the step fails, the file is closed
// before the failure goes on, so nothing stays open after an error.
template <typename Step>
void ClosingOnFailure(Step step) {
  try {
    step();
  } catch (...) {
    OpenFiles().erase(FileNumber);
    throw;
  }
}

}  // namespace

void ResetEvents() {
  OpenFiles().clear();
  ReleaseNode();
  NodePath.clear();
  FileNumber = 0;
  std::memset(&EventBuffer, 0, sizeof EventBuffer);
}

const EventNode& HoldNode() {
  RefuseInsideChange(Place::EventFileName);
  HeldNode& held = Held();
  if (!held.node || held.path != NodePath) {
    held.node.emplace(NodePath);
    held.path = NodePath;
  }
  return *held.node;
}

void ReleaseNode() { Held().node.reset(); }

void OpenEvents() {
  RefuseInsideChange(Place::OpenEventFile);
  FileNumber = LowestFreeFileNumber();
  const HeldNode& held = Held();
  if (held.node && held.path == NodePath) {
    OpenFiles().emplace(FileNumber, EventFile(*held.node));
  } else {
    OpenFiles().emplace(FileNumber, EventFile(NodePath));
  }
}

void CloseEvents() {
  RefuseInsideChange(Place::WriteEvent);
  auto closing = OpenFiles().extract(FileNumber);
  if (!closing.empty()) closing.mapped().Close();
}

// The named routines count in a 32-bit integer of bytes: a file of 2 GiB or
// more does not fit (error 6).
std::int32_t EventCount() {
  RefuseInsideChange(Place::CountEvents);
  const EventFile& file = CurrentFile(Place::CountEvents);
  const RecordNumber count = file.Count();
  if (count > std::numeric_limits<std::int32_t>::max() / static_cast<RecordNumber>(RecordSize)) {
    throw EventError(ErrorNumber::Overflow, Place::CountEvents, 0, file.Path());
  }
  return static_cast<std::int32_t>(count);
}

void GetEvent(const std::int16_t& n) {
  RefuseInsideChange(Place::ReadEvent);
  if (n < 1) return;
  // The count is taken first, at its own place, as EventCount takes it.
  if (n > EventCount()) return;
  CurrentFile(Place::ReadEvent).Read(n, EventBuffer);
}

void PutEvent(const std::int16_t& n) {
  RefuseInsideChange(Place::WriteEvent);
  if (n < 1) return;
  CurrentFile(Place::WriteEvent).Write(n, EventBuffer);
}

void OpenAndGetEvent(const std::int16_t& n) {
  RefuseInsideChange(Place::OpenEventFile);
  OpenEvents();
  ClosingOnFailure([&n] { GetEvent(n); });
}

void PutAndCloseEvent(const std::int16_t& n) {
  RefuseInsideChange(Place::WriteEvent);
  if (n < 1) return;
  ClosingOnFailure([&n] { PutEvent(n); });
  CloseEvents();
}

void ReadEvent(const std::int16_t& n) {
  RefuseInsideChange(Place::OpenEventFile);
  OpenEvents();
  ClosingOnFailure([&n] { GetEvent(n); });
  CloseEvents();
}

void WriteEvent(const std::int16_t& n) {
  RefuseInsideChange(Place::OpenEventFile);
  OpenEvents();
  if (n < 1) return;
  ClosingOnFailure([&n] { PutEvent(n); });
  CloseEvents();
}

void ClearEvent(const std::int16_t& n) {
  RefuseInsideChange(Place::ClearEventWrite);
  EventBuffer = ClearedRecord();
  if (n < 1) {
    const auto found = OpenFiles().find(FileNumber);
    const std::string path = found == OpenFiles().end() ? std::string() : found->second.Path();
    throw EventError(ErrorNumber::BadRecordNumber, Place::ClearEventNumber, 0, path);
  }
  CurrentFile(Place::ClearEventWrite).Clear(n);
}

}  // namespace events
