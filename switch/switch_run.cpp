// The switch run. The node's NWORK directory is found once and held for the
// run, so the count, the backup and the change all happen in it. The event
// file is opened twice, for the count and for the change, and is closed
// while the backup is made. A failed backup is told on the screen and does
// not stop the change. The change is one byte: the record's flag byte, read
// again and written alone under the record's shared lock, so whatever
// another program writes meanwhile into the record's other bytes is kept.
// It is made only while the event is still a record of the file, and it is
// on disk before "Event changed!" is shown.
//
// A run as root inside another user's node works there with that user's
// identity (platform/identity.hpp) for the node's whole phase, from NWORK
// found to the change on disk: one switch of identity for the run, not one
// around every file call. The line for the system log is sent after it, as
// the run's own user.
#include "switch/switch_run.hpp"

#include <memory>
#include <optional>

#include "events/events.hpp"
#include "events/node_access.hpp"
#include "platform/identity.hpp"
#include "platform/signals.hpp"

namespace eventswitch {

namespace {

void Pause(platform::Clock& clock) { clock.SleepUntilTick(clock.Ticks() + PauseTicks); }

// The node's phase of the run: the node held, and worked in with the
// identity the run takes there, from NWORK found to the change done. It is
// let go in that identity too, however the phase ends.
class NodePhase {
 public:
  NodePhase()
      : node_(events::HoldNode()),
        identity_(events::NodeAccess::DirectoryOf(node_).ActingIdentity()),
        acting_(identity_.get()) {}
  ~NodePhase() { events::ReleaseNode(); }
  NodePhase(const NodePhase&) = delete;
  NodePhase& operator=(const NodePhase&) = delete;
  [[nodiscard]] const events::EventNode& Node() const { return node_; }

 private:
  const events::EventNode& node_;
  const std::shared_ptr<const platform::Identity> identity_;
  const platform::ActingAs acting_;
};

// Counts, backs up and changes inside the node. The outcome is NotARecord
// when the event is no record of the file.
SwitchReport ChangeInNode(const SwitchRequest& request, const events::EventNode& node,
                          platform::Screen& screen) {
  events::OpenEvents();
  const std::int32_t count = events::EventCount();
  events::CloseEvents();
  if (request.EventNumber < 1 || request.EventNumber > count) return {};

  screen.Clear();
  screen.NewLine();
  screen.NewLine();
  screen.Write(BackingUpText);
  screen.NewLine();
  screen.NewLine();

  SwitchReport report;
  report.Outcome = SwitchOutcome::Switched;
  const std::string& work = node.Path();
  report.NodeDirectory = work.substr(0, work.rfind('/'));
  report.BackupLine = BackUpEvents(node);
  screen.WriteKeepingCursor(report.BackupLine);

  events::EventFile file(node);
  events::EventRecord record{};
  file.Read(request.EventNumber, record);
  std::optional<std::uint8_t> flagsBefore;
  {
    // Never stopped holding the record's lock, which a writer may wait for.
    const platform::StopHeldOff stopHeldOff;
    flagsBefore = file.SwitchFlag0(request.EventNumber, request.Switch == Direction::Clear ? 0 : 1);
  }
  // Another program may have cut the file meanwhile: writing the record then
  // would make up records the file never had.
  if (!flagsBefore) {
    file.Close();
    report.Outcome = SwitchOutcome::NotARecord;
    return report;
  }
  report.Text5 = record.GetText5();
  record.Flags = *flagsBefore;
  report.Flag0Before = record.GetFlag0();
  record.SetFlag0(request.Switch == Direction::Clear ? 0 : 1);
  report.Flag0After = record.GetFlag0();
  // Flushed to disk before it closes, so the change is there once it is told.
  file.Close();
  return report;
}

}  // namespace

SwitchReport RunSwitch(const SwitchRequest& request, platform::Screen& screen,
                       platform::Clock& clock, const SwitchWritten& written) {
  // The one road of the node word: the file changed is the file backed up.
  events::NodePath = request.NodeWord;
  SwitchReport report;
  {
    const NodePhase phase;
    report = ChangeInNode(request, phase.Node(), screen);
  }
  if (report.Outcome != SwitchOutcome::Switched) return report;
  if (written) written(report);

  screen.NewLine();
  screen.NewLine();
  screen.Write(EventChangedText);
  screen.NewLine();
  // Plain lines are never cleared away, so there is nothing to hold.
  if (!screen.PlainLines()) Pause(clock);
  screen.Clear();
  return report;
}

}  // namespace eventswitch
