// The handlers only write prepared bytes once, without blocking (what does
// not fit is dropped rather than waited for), and re-raise the signal with
// its default action; everything they call is safe inside a handler. They
// are installed only while there is a terminal to write on.
#include "platform/signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

struct Prepared {
  std::array<char, 128> bytes{};
  volatile sig_atomic_t length = 0;
};

Prepared RestoreBytes;
Prepared ShowBytes;
Prepared HideBytes;
volatile sig_atomic_t TerminalDescriptor = -1;
bool HangupIgnoredAtStart = false;
bool StopIgnoredAtStart = false;

void WriteOnce(const Prepared& prepared) {
  if (TerminalDescriptor < 0 || prepared.length <= 0) return;
  [[maybe_unused]] const ssize_t ignored =
      ::write(TerminalDescriptor, prepared.bytes.data(), static_cast<std::size_t>(prepared.length));
}

void SetAction(int signalNumber, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGHUP);
  ::sigaction(signalNumber, &action, nullptr);
}

bool IgnoredAtStart(int signalNumber) {
  struct sigaction current {};
  return ::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void EndOnSignal(int signalNumber) {
  WriteOnce(RestoreBytes);
  // Blocked while the handler runs, the raised signal ends the program as it returns.
  SetAction(signalNumber, SIG_DFL);
  ::raise(signalNumber);
}

void StopOnSignal(int signalNumber) {
  const int savedErrno = errno;
  WriteOnce(ShowBytes);
  SetAction(signalNumber, SIG_DFL);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, signalNumber);
  ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);
  ::raise(signalNumber);
  // Here the program has been continued.
  SetAction(signalNumber, StopOnSignal);
  WriteOnce(HideBytes);
  errno = savedErrno;
}

void Prepare(Prepared& prepared, std::string_view bytes) {
  prepared.length = 0;
  const std::size_t length = std::min(bytes.size(), prepared.bytes.size());
  if (length > 0) std::memcpy(prepared.bytes.data(), bytes.data(), length);
  prepared.length = static_cast<sig_atomic_t>(length);
}

}  // namespace

void SetUpSignals() {
  SetAction(SIGINT, SIG_IGN);
  SetAction(SIGQUIT, SIG_IGN);
  // A closed standard error or an exceeded file size limit must come back as a
  // failed call, not end the run half-way.
  SetAction(SIGPIPE, SIG_IGN);
  SetAction(SIGXFSZ, SIG_IGN);
  HangupIgnoredAtStart = IgnoredAtStart(SIGHUP);
  StopIgnoredAtStart = IgnoredAtStart(SIGTSTP);
}

void SetTerminalOnSignal(int descriptor, const TerminalOnSignal& bytes) {
  TerminalDescriptor = -1;
  Prepare(RestoreBytes, bytes.restore);
  Prepare(ShowBytes, bytes.show);
  Prepare(HideBytes, bytes.hide);
  TerminalDescriptor = descriptor;
  // Without a terminal to give back the signals keep their default actions:
  // the kernel ends a wait on a stalled network file system only for a
  // signal that kills, never for one that a handler catches.
  const bool terminal = descriptor >= 0;
  SetAction(SIGTERM, terminal ? EndOnSignal : SIG_DFL);
  if (!HangupIgnoredAtStart) SetAction(SIGHUP, terminal ? EndOnSignal : SIG_DFL);
  if (!StopIgnoredAtStart) SetAction(SIGTSTP, terminal ? StopOnSignal : SIG_DFL);
}

// The mask of the calling thread; the program has no other. sigprocmask
// cannot fail with a valid set and how.
StopHeldOff::StopHeldOff() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  ::pthread_sigmask(SIG_BLOCK, &stop, &previous_);
}

StopHeldOff::~StopHeldOff() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace platform
