// The signal handler only writes a prepared buffer and re-raises the signal,
// both safe inside a handler.
#include "signals.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace platform {

namespace {

std::array<char, 256> RestoreBytes{};
volatile sig_atomic_t RestoreLength = 0;
volatile sig_atomic_t RestoreDescriptor = -1;

void EndOnSignal(int signalNumber) {
  if (RestoreDescriptor >= 0 && RestoreLength > 0) {
    [[maybe_unused]] const ssize_t ignored =
        ::write(RestoreDescriptor, RestoreBytes.data(), static_cast<std::size_t>(RestoreLength));
  }
  ::signal(signalNumber, SIG_DFL);
  ::raise(signalNumber);
}

void Ignore(int signalNumber) {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  ::sigaction(signalNumber, &action, nullptr);
}

void Catch(int signalNumber) {
  struct sigaction action {};
  action.sa_handler = EndOnSignal;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGHUP);
  ::sigaction(signalNumber, &action, nullptr);
}

}  // namespace

void SetUpSignals() {
  Ignore(SIGINT);
  Ignore(SIGQUIT);
  // A closed standard error or an exceeded file size limit must come back as a
  // failed call, not end the run half-way.
  Ignore(SIGPIPE);
  Ignore(SIGXFSZ);
  Catch(SIGTERM);
  Catch(SIGHUP);
}

void SetRestoreOnSignal(int descriptor, std::string_view bytes) {
  RestoreLength = 0;
  const std::size_t length = std::min(bytes.size(), RestoreBytes.size());
  std::memcpy(RestoreBytes.data(), bytes.data(), length);
  RestoreDescriptor = descriptor;
  RestoreLength = static_cast<sig_atomic_t>(length);
}

}  // namespace platform
