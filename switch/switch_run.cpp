// The switch run. The node's NWORK directory is found once and held for the
// run, so the count, the backup and the change all happen in it. The event
// file is opened twice, for the count and for the change, and is closed
// while the backup is made. A failed backup is told on the screen and does
// not stop the change. The change is made only while the event is still a
// record of the file, and it is on disk before "Event changed!" is shown.
#include "switch/switch_run.hpp"

#include "events/events.hpp"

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

  events::OpenAndGetEvent(request.EventNumber);
  // Another program may have cut the file meanwhile: writing the record then
  // would make up records the file never had.
  if (request.EventNumber > events::EventCount()) {
    events::CloseEvents();
    report.Outcome = SwitchOutcome::NotARecord;
    return report;
  }
  report.Text5 = events::GetText5();
  report.Flag0Before = events::GetFlag0();
  events::SetFlag0(request.Switch == Direction::Clear ? 0 : 1);
  report.Flag0After = events::GetFlag0();
  // Flushed to disk before it closes, so the change is there once it is told.
  events::PutAndCloseEvent(request.EventNumber);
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
