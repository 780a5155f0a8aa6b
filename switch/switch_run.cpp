// The switch run. The node's NWORK directory is found once and held for the
// run, so the count, the backup and the change all happen in it. The event
// file is opened twice, for the count and for the change, and is closed
// while the backup is made. A failed backup is told on the screen and does
// not stop the change. The change is one byte: the record's flag byte, read
// again and written alone under the record's shared lock, so whatever
// another program writes meanwhile into the record's other bytes is kept.
// It is made only while the event is still a record of the file, and it is
// on disk before "Event changed!" is shown.
#include "switch/switch_run.hpp"

#include <optional>

#include "events/events.hpp"
#include "platform/signals.hpp"

namespace eventswitch {

namespace {

void Pause(platform::Clock& clock) { clock.SleepUntilTick(clock.Ticks() + PauseTicks); }

// The node held for the run, and let go when the run ends, however it ends.
class HeldNode {
 public:
  HeldNode() : node_(events::HoldNode()) {}
  ~HeldNode() { events::ReleaseNode(); }
  HeldNode(const HeldNode&) = delete;
  HeldNode& operator=(const HeldNode&) = delete;
  [[nodiscard]] const events::EventNode& Node() const { return node_; }

 private:
  const events::EventNode& node_;
};

}  // namespace

SwitchReport RunSwitch(const SwitchRequest& request, platform::Screen& screen,
                       platform::Clock& clock, const SwitchWritten& written) {
  // The one road of the node word: the file changed is the file backed up.
  events::NodePath = request.NodeWord;
  const HeldNode held;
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
  const std::string& work = held.Node().Path();
  report.NodeDirectory = work.substr(0, work.rfind('/'));
  report.BackupLine = BackUpEvents(held.Node());
  screen.WriteKeepingCursor(report.BackupLine);

  events::EventFile file(held.Node());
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
