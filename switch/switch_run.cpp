// The switch run. The event file is opened twice, for the count and for the
// change, and is closed while the backup is made. A failed backup is told on
// the screen and does not stop the change.
#include "switch/switch_run.hpp"

#include "events/events.hpp"

namespace eventswitch {

namespace {

void Pause(platform::Clock& clock) { clock.SleepUntilTick(clock.Ticks() + PauseTicks); }

}  // namespace

SwitchReport RunSwitch(const SwitchRequest& request, platform::Screen& screen,
                       platform::Clock& clock, const SwitchWritten& written) {
  // The one road of the node word: the file changed is the file backed up.
  events::NodePath = request.NodeWord;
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
  report.BackupLine = BackUpEvents(request.NodeWord);
  screen.WriteKeepingCursor(report.BackupLine);

  events::OpenAndGetEvent(request.EventNumber);
  report.Text5 = events::GetText5();
  report.Flag0Before = events::GetFlag0();
  events::SetFlag0(request.Switch == Answer::No ? 0 : 1);
  report.Flag0After = events::GetFlag0();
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
