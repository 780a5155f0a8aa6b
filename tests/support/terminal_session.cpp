#include "terminal_session.hpp"

#include "temp_dir.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vterm.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;

// What the child was doing when its setup failed; sent back over a pipe.
enum class ChildStage : int { kChangeDirectory = 1, kSetGroups, kSetGid, kSetUid, kVerifyDrop, kOpenNull, kRedirect };

struct ChildFailure {
  ChildStage stage;
  int error;
};

const char* StageName(ChildStage stage) {
  switch (stage) {
    case ChildStage::kChangeDirectory: return "change to the working directory";
    case ChildStage::kSetGroups: return "clear supplementary groups";
    case ChildStage::kSetGid: return "switch to gid 65534";
    case ChildStage::kSetUid: return "switch to uid 65534";
    case ChildStage::kVerifyDrop: return "verify the privilege drop";
    case ChildStage::kOpenNull: return "open /dev/null";
    case ChildStage::kRedirect: return "redirect standard streams";
  }
  return "set up";
}

// Everything the child needs, prepared before fork so the child only makes
// async-signal-safe calls.
struct ChildPlan {
  std::string path;
  std::vector<std::string> argumentStorage;
  std::vector<std::string> environmentStorage;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string workingDirectory;
  bool dropPrivileges = false;
};

std::string EnvironmentValue(const std::vector<std::string>& environment, std::string_view name) {
  for (auto it = environment.rbegin(); it != environment.rend(); ++it) {
    if (it->size() > name.size() && it->compare(0, name.size(), name) == 0 && (*it)[name.size()] == '=') {
      return it->substr(name.size() + 1);
    }
  }
  return {};
}

std::string ResolveProgram(const std::string& program, const std::string& searchPath) {
  if (program.empty() || program.find('/') != std::string::npos) return program;
  size_t start = 0;
  while (start <= searchPath.size()) {
    size_t end = searchPath.find(':', start);
    if (end == std::string::npos) end = searchPath.size();
    std::string directory = searchPath.substr(start, end - start);
    if (directory.empty()) directory = ".";
    std::string candidate = directory + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return program;
}

// A build tree may lie under a directory that an unprivileged user cannot
// enter (a private temporary directory, a home directory). A child that drops
// its privileges runs a copy of the program in a world-readable directory,
// made once per program and removed when the tests end.
std::string ReachableByAnyone(const std::string& path) {
  static TempDir copies("eventswitch-programs");
  static std::map<std::string, std::string> made;
  auto found = made.find(path);
  if (found != made.end()) return found->second;
  const std::filesystem::path copy = copies.Path() / std::to_string(made.size()) /
                                     std::filesystem::path(path).filename();
  std::filesystem::create_directories(copy.parent_path());
  std::filesystem::permissions(copy.parent_path(), std::filesystem::perms::owner_all |
                                                       std::filesystem::perms::group_read |
                                                       std::filesystem::perms::group_exec |
                                                       std::filesystem::perms::others_read |
                                                       std::filesystem::perms::others_exec);
  std::filesystem::copy_file(path, copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_read |
                                         std::filesystem::perms::others_exec);
  return made.emplace(path, copy.string()).first->second;
}

ChildPlan MakePlan(const std::string& program, const std::vector<std::string>& arguments,
                   const RunOptions& options) {
  ChildPlan plan;
  const char* parentPath = std::getenv("PATH");
  const char* parentHome = std::getenv("HOME");
  std::vector<std::string> merged = {
      std::string("PATH=") + (parentPath != nullptr ? parentPath : "/usr/local/bin:/usr/bin:/bin"),
      std::string("HOME=") + (parentHome != nullptr ? parentHome : "/"),
      "TERM=xterm",
  };
  for (const std::string& entry : options.environment) {
    size_t equals = entry.find('=');
    if (equals == std::string::npos || equals == 0) {
      throw std::invalid_argument("environment entry is not NAME=value: " + entry);
    }
    std::string_view name(entry.data(), equals + 1);
    auto existing = std::find_if(merged.begin(), merged.end(), [&](const std::string& current) {
      return current.compare(0, name.size(), name) == 0;
    });
    if (existing != merged.end()) {
      *existing = entry;
    } else {
      merged.push_back(entry);
    }
  }
  plan.environmentStorage = std::move(merged);
  plan.path = ResolveProgram(program, EnvironmentValue(plan.environmentStorage, "PATH"));
  plan.argumentStorage.push_back(program);
  plan.argumentStorage.insert(plan.argumentStorage.end(), arguments.begin(), arguments.end());
  for (std::string& argument : plan.argumentStorage) plan.argv.push_back(argument.data());
  plan.argv.push_back(nullptr);
  for (std::string& entry : plan.environmentStorage) plan.envp.push_back(entry.data());
  plan.envp.push_back(nullptr);
  plan.workingDirectory = options.workingDirectory;
  plan.dropPrivileges = options.unprivileged && geteuid() == 0;
  if (plan.dropPrivileges) plan.path = ReachableByAnyone(plan.path);
  return plan;
}

[[noreturn]] void FailChild(int errorFd, ChildStage stage) {
  ChildFailure failure{stage, errno};
  ssize_t ignored = write(errorFd, &failure, sizeof failure);
  (void)ignored;
  _exit(126);
}

// Runs in the forked child: clean process state, working directory,
// privilege drop, exec. Setup failures go back over errorFd; a failed exec
// exits with 127 like a shell does.
[[noreturn]] void RunChild(const ChildPlan& plan, int errorFd, bool onTerminal) {
  struct sigaction defaultAction {};
  defaultAction.sa_handler = SIG_DFL;
  for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
    sigaction(signalNumber, &defaultAction, nullptr);
  }
  sigset_t noSignals;
  sigemptyset(&noSignals);
  sigprocmask(SIG_SETMASK, &noSignals, nullptr);

  // Only 0, 1, 2 and the (close-on-exec) error pipe survive.
  if (errorFd > 3) close_range(3, static_cast<unsigned>(errorFd - 1), 0);
  close_range(static_cast<unsigned>(errorFd + 1), ~0U, 0);

  if (!plan.workingDirectory.empty() && chdir(plan.workingDirectory.c_str()) != 0) {
    FailChild(errorFd, ChildStage::kChangeDirectory);
  }
  if (plan.dropPrivileges) {
    // Give the terminal to the new user, as a login would; best effort.
    if (onTerminal) {
      int ignored = fchown(STDIN_FILENO, kNobodyUid, kNobodyGid);
      (void)ignored;
    }
    if (setgroups(0, nullptr) != 0) FailChild(errorFd, ChildStage::kSetGroups);
    if (setgid(kNobodyGid) != 0) FailChild(errorFd, ChildStage::kSetGid);
    if (setuid(kNobodyUid) != 0) FailChild(errorFd, ChildStage::kSetUid);
    if (getuid() != kNobodyUid || geteuid() != kNobodyUid || getgid() != kNobodyGid ||
        getegid() != kNobodyGid) {
      errno = EPERM;
      FailChild(errorFd, ChildStage::kVerifyDrop);
    }
    if (setuid(0) == 0) {
      errno = EPERM;
      FailChild(errorFd, ChildStage::kVerifyDrop);
    }
  }
  execve(plan.path.c_str(), plan.argv.data(), plan.envp.data());
  _exit(127);
}

// Blocks until the child has exec'd (EOF) or reported a setup failure.
bool ReadChildFailure(int fd, ChildFailure& failure) {
  size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&failure);
  while (got < sizeof failure) {
    ssize_t n = read(fd, bytes + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got == sizeof failure;
}

std::runtime_error ChildSetupError(const std::string& program, const ChildFailure& failure) {
  return std::runtime_error("starting " + program + ": child could not " + StageName(failure.stage) + ": " +
                            std::strerror(failure.error));
}

void ReapBlocking(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

int OpenPidFd(pid_t pid) {
  long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return -1;
  fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

int PollMilliseconds(Clock::duration duration) {
  auto count = std::chrono::ceil<milliseconds>(duration).count();
  return static_cast<int>(std::clamp<decltype(count)>(count, 0, 60'000));
}

void AppendUtf8(std::string& out, uint32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

// The cell after a double-width character holds this marker.
constexpr uint32_t kWideContinuation = static_cast<uint32_t>(-1);

std::string CellText(const VTermScreenCell& cell) {
  if (cell.chars[0] == kWideContinuation) return {};
  if (cell.chars[0] == 0) return " ";
  std::string text;
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) AppendUtf8(text, cell.chars[i]);
  return text;
}

// libvterm keeps SGR colours as palette indices and flags the "no colour
// requested" state separately, so default, indexed and RGB can be told apart.
int PaletteIndex(const VTermColor& colour, bool background) {
  bool isDefault = background ? VTERM_COLOR_IS_DEFAULT_BG(&colour) : VTERM_COLOR_IS_DEFAULT_FG(&colour);
  if (isDefault) return -1;
  if (VTERM_COLOR_IS_INDEXED(&colour)) return colour.indexed.idx;
  return -2;
}

}  // namespace

std::string ScreenShot::Text() const {
  std::string text;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i != 0) text += '\n';
    text += rows[i];
  }
  return text;
}

struct TerminalSession::Callbacks {
  static int MoveCursor(VTermPos, VTermPos, int visible, void* user) {
    static_cast<TerminalSession*>(user)->cursorVisible_ = visible != 0;
    return 1;
  }
  static int SetTermProp(VTermProp property, VTermValue* value, void* user) {
    if (property == VTERM_PROP_CURSORVISIBLE) {
      static_cast<TerminalSession*>(user)->cursorVisible_ = value->boolean != 0;
    }
    return 1;
  }
  // Answers the emulator produces (cursor position reports, device
  // attributes) go back to the program like a real terminal's would.
  static void Output(const char* bytes, size_t length, void* user) {
    static_cast<TerminalSession*>(user)->pendingReplies_.append(bytes, length);
  }
  static constexpr VTermScreenCallbacks kScreen = {
      nullptr,      // damage
      nullptr,      // moverect
      MoveCursor,   // movecursor
      SetTermProp,  // settermprop
      nullptr,      // bell
      nullptr,      // resize
      nullptr,      // sb_pushline
      nullptr,      // sb_popline
  };
};

TerminalSession::TerminalSession(const std::string& program, const std::vector<std::string>& arguments,
                                 const RunOptions& options)
    : rows_(options.rows), columns_(options.columns) {
  if (rows_ <= 0 || columns_ <= 0 || rows_ > 0xFFFF || columns_ > 0xFFFF) {
    throw std::invalid_argument("terminal size out of range");
  }
  ChildPlan plan = MakePlan(program, arguments, options);

  int errorPipe[2];
  if (pipe2(errorPipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows_);
  size.ws_col = static_cast<unsigned short>(columns_);
  pid_ = forkpty(&masterFd_, nullptr, nullptr, &size);
  if (pid_ < 0) {
    int error = errno;
    close(errorPipe[0]);
    close(errorPipe[1]);
    throw std::system_error(error, std::generic_category(), "forkpty");
  }
  if (pid_ == 0) {
    close(errorPipe[0]);
    RunChild(plan, errorPipe[1], true);
  }
  close(errorPipe[1]);
  fcntl(masterFd_, F_SETFD, FD_CLOEXEC);
  fcntl(masterFd_, F_SETFL, fcntl(masterFd_, F_GETFL) | O_NONBLOCK);
  ChildFailure failure{};
  bool failed = ReadChildFailure(errorPipe[0], failure);
  close(errorPipe[0]);
  if (failed) {
    ReapBlocking(pid_);
    CloseFd(masterFd_);
    throw ChildSetupError(program, failure);
  }
  pidFd_ = OpenPidFd(pid_);

  vterm_ = vterm_new(rows_, columns_);
  vterm_set_utf8(vterm_, 1);
  vterm_output_set_callback(vterm_, &Callbacks::Output, this);
  screen_ = vterm_obtain_screen(vterm_);
  state_ = vterm_obtain_state(vterm_);
  vterm_screen_set_callbacks(screen_, &Callbacks::kScreen, this);
  // Behave like xterm: CSI ?1049h switches to a separate screen buffer.
  vterm_screen_enable_altscreen(screen_, 1);
  vterm_screen_reset(screen_, 1);
  cursorVisible_ = true;
}

TerminalSession::~TerminalSession() {
  if (pid_ > 0 && !reaped_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    ReapBlocking(pid_);
  }
  CloseFd(pidFd_);
  CloseFd(masterFd_);
  if (vterm_ != nullptr) vterm_free(vterm_);
}

void TerminalSession::ReadAvailable() {
  char buffer[65536];
  while (!outputClosed_) {
    ssize_t n = read(masterFd_, buffer, sizeof buffer);
    if (n > 0) {
      rawOutput_.append(buffer, static_cast<size_t>(n));
      vterm_input_write(vterm_, buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // Linux reports EIO once every slave descriptor is closed and the
    // buffered output has been read: the end of the program's output.
    outputClosed_ = true;
  }
}

void TerminalSession::ReapIfExited() {
  if (reaped_) return;
  int status = 0;
  rusage usage{};
  pid_t result = wait4(pid_, &status, WNOHANG, &usage);
  if (result != pid_) return;
  reaped_ = true;
  exit_.endedAt = Clock::now();
  if (WIFEXITED(status)) {
    exit_.status = WEXITSTATUS(status);
    exit_.signal = 0;
  } else {
    exit_.status = -1;
    exit_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  exit_.userSeconds = static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6;
  exit_.systemSeconds = static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6;
  exit_.maxResidentKilobytes = usage.ru_maxrss;
  CloseFd(pidFd_);
}

void TerminalSession::FlushTerminalReplies() {
  while (!pendingReplies_.empty() && !outputClosed_) {
    ssize_t n = write(masterFd_, pendingReplies_.data(), pendingReplies_.size());
    if (n > 0) {
      pendingReplies_.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      pendingReplies_.clear();
    }
  }
}

bool TerminalSession::PumpOnce(milliseconds timeout) {
  pollfd fds[2];
  nfds_t count = 0;
  if (!outputClosed_) fds[count++] = {masterFd_, POLLIN, 0};
  if (!reaped_ && pidFd_ >= 0) fds[count++] = {pidFd_, POLLIN, 0};
  int waitMs = PollMilliseconds(timeout);
  // Without a pidfd, poll for the child's end in short slices.
  if (!reaped_ && pidFd_ < 0) waitMs = std::min(waitMs, 10);
  if (count == 0) {
    if (reaped_) return false;
    std::this_thread::sleep_for(milliseconds(waitMs));
    ReapIfExited();
    return reaped_;
  }
  int ready = poll(fds, count, waitMs);
  if (ready < 0) {
    if (errno == EINTR) return true;
    throw std::system_error(errno, std::generic_category(), "poll");
  }
  bool progressed = false;
  if (!outputClosed_ && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    size_t before = rawOutput_.size();
    ReadAvailable();
    progressed = rawOutput_.size() != before || outputClosed_;
  }
  bool wasReaped = reaped_;
  ReapIfExited();
  progressed = progressed || reaped_ != wasReaped;
  FlushTerminalReplies();
  return progressed;
}

bool TerminalSession::WaitForText(std::string_view text, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    if (Screen().Text().find(text) != std::string::npos) return true;
    if (outputClosed_) return false;
    auto now = Clock::now();
    if (now >= deadline) return false;
    PumpOnce(std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1));
  }
}

void TerminalSession::Pump(milliseconds duration) {
  auto deadline = Clock::now() + duration;
  while (!(outputClosed_ && reaped_)) {
    auto now = Clock::now();
    if (now >= deadline) return;
    PumpOnce(std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1));
  }
}

TerminalSession::Exit TerminalSession::WaitForExit(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!reaped_ || !outputClosed_) {
    auto now = Clock::now();
    if (now >= deadline) {
      throw std::runtime_error("child " + std::to_string(pid_) + " did not " +
                               (reaped_ ? "release its terminal" : "exit") + " within " +
                               std::to_string(timeout.count()) + " ms; screen:\n" + TrimmedScreenText());
    }
    auto remaining = std::chrono::duration_cast<milliseconds>(deadline - now) + milliseconds(1);
    if (reaped_) {
      // The child is gone but something (a descendant) still holds the
      // terminal open; settle for a quiet spell instead of end of output.
      if (!PumpOnce(std::min(remaining, milliseconds(100)))) break;
    } else {
      PumpOnce(remaining);
    }
  }
  return exit_;
}

std::string TerminalSession::TrimmedScreenText() const {
  std::string text = Screen().Text();
  text.erase(text.find_last_not_of('\n') + 1);
  return text;
}

ScreenShot TerminalSession::Screen() const {
  ScreenShot shot;
  shot.rows.reserve(static_cast<size_t>(rows_));
  VTermScreenCell cell;
  for (int row = 0; row < rows_; ++row) {
    std::string line;
    for (int column = 0; column < columns_; ++column) {
      vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell);
      line += CellText(cell);
    }
    line.erase(line.find_last_not_of(' ') + 1);
    shot.rows.push_back(std::move(line));
  }
  VTermPos cursor;
  vterm_state_get_cursorpos(state_, &cursor);
  shot.cursorRow = cursor.row;
  shot.cursorColumn = cursor.col;
  shot.cursorVisible = cursorVisible_;
  return shot;
}

Cell TerminalSession::CellAt(int row, int column) const {
  if (row < 0 || row >= rows_ || column < 0 || column >= columns_) {
    throw std::out_of_range("cell " + std::to_string(row) + "," + std::to_string(column) + " is off screen");
  }
  VTermScreenCell cell;
  vterm_screen_get_cell(screen_, VTermPos{row, column}, &cell);
  Cell result;
  result.text = CellText(cell);
  result.foreground = PaletteIndex(cell.fg, false);
  result.background = PaletteIndex(cell.bg, true);
  result.bold = cell.attrs.bold != 0;
  result.reverse = cell.attrs.reverse != 0;
  return result;
}

void TerminalSession::Type(std::string_view bytes) {
  auto deadline = Clock::now() + std::chrono::seconds(5);
  size_t offset = 0;
  while (offset < bytes.size()) {
    ssize_t n = write(masterFd_, bytes.data() + offset, bytes.size() - offset);
    if (n > 0) {
      offset += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Clock::now() >= deadline) throw std::runtime_error("typing: the program is not reading its input");
      // Keep reading its output meanwhile so neither side stalls.
      PumpOnce(milliseconds(20));
      continue;
    }
    throw std::system_error(errno, std::generic_category(), "typing into the terminal");
  }
}

void TerminalSession::Signal(int signalNumber) {
  if (reaped_) return;
  if (kill(pid_, signalNumber) != 0) throw std::system_error(errno, std::generic_category(), "kill");
}

PlainRun RunWithoutTerminal(const std::string& program, const std::vector<std::string>& arguments,
                            const RunOptions& options, milliseconds timeout) {
  ChildPlan plan = MakePlan(program, arguments, options);
  int outPipe[2];
  int errPipe[2];
  int errorPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    int error = errno;
    close(outPipe[0]);
    close(outPipe[1]);
    throw std::system_error(error, std::generic_category(), "pipe2");
  }
  if (pipe2(errorPipe, O_CLOEXEC) != 0) {
    int error = errno;
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) close(fd);
    throw std::system_error(error, std::generic_category(), "pipe2");
  }
  pid_t pid = fork();
  if (pid < 0) {
    int error = errno;
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], errorPipe[0], errorPipe[1]}) close(fd);
    throw std::system_error(error, std::generic_category(), "fork");
  }
  if (pid == 0) {
    setsid();
    int nullFd = open("/dev/null", O_RDONLY);
    if (nullFd < 0) FailChild(errorPipe[1], ChildStage::kOpenNull);
    if (dup2(nullFd, STDIN_FILENO) < 0 || dup2(outPipe[1], STDOUT_FILENO) < 0 ||
        dup2(errPipe[1], STDERR_FILENO) < 0) {
      FailChild(errorPipe[1], ChildStage::kRedirect);
    }
    RunChild(plan, errorPipe[1], false);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  close(errorPipe[1]);
  ChildFailure failure{};
  bool failed = ReadChildFailure(errorPipe[0], failure);
  close(errorPipe[0]);
  if (failed) {
    close(outPipe[0]);
    close(errPipe[0]);
    ReapBlocking(pid);
    throw ChildSetupError(program, failure);
  }
  int pidFd = OpenPidFd(pid);

  PlainRun run;
  int streams[2] = {outPipe[0], errPipe[0]};
  std::string* sinks[2] = {&run.standardOutput, &run.standardError};
  bool reaped = false;
  int status = 0;
  auto deadline = Clock::now() + timeout;
  auto cleanup = [&] {
    CloseFd(streams[0]);
    CloseFd(streams[1]);
    CloseFd(pidFd);
  };
  while (streams[0] >= 0 || streams[1] >= 0 || !reaped) {
    auto now = Clock::now();
    if (now >= deadline) {
      if (!reaped) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        ReapBlocking(pid);
      }
      cleanup();
      throw std::runtime_error(program + " did not finish within " + std::to_string(timeout.count()) + " ms");
    }
    pollfd fds[3];
    int owner[3];
    nfds_t count = 0;
    for (int i = 0; i < 2; ++i) {
      if (streams[i] >= 0) {
        owner[count] = i;
        fds[count++] = {streams[i], POLLIN, 0};
      }
    }
    if (!reaped && pidFd >= 0) {
      owner[count] = -1;
      fds[count++] = {pidFd, POLLIN, 0};
    }
    int waitMs = PollMilliseconds(deadline - now);
    if (!reaped && pidFd < 0) waitMs = std::min(waitMs, 10);
    // Once the child is gone, a descendant may still hold a pipe open;
    // stop after a quiet spell rather than wait for end of file.
    if (reaped) waitMs = std::min(waitMs, 100);
    int ready = count == 0 ? 0 : poll(fds, count, waitMs);
    if (count == 0) std::this_thread::sleep_for(milliseconds(waitMs));
    if (ready < 0 && errno != EINTR) {
      int error = errno;
      cleanup();
      throw std::system_error(error, std::generic_category(), "poll");
    }
    bool gotData = false;
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      if (owner[i] < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[owner[i]]->append(buffer, static_cast<size_t>(n));
        gotData = true;
      } else if (n == 0 || errno != EINTR) {
        CloseFd(streams[owner[i]]);
      }
    }
    bool wasReaped = reaped;
    if (!reaped) {
      pid_t result = waitpid(pid, &status, WNOHANG);
      reaped = result == pid;
    }
    if (wasReaped && !gotData && ready == 0) break;
  }
  cleanup();
  if (WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.signal = WTERMSIG(status);
  }
  return run;
}

}  // namespace testsupport
