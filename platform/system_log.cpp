// A non-blocking datagram socket, connected to /dev/log for the one line and
// closed after it, so the run holds no descriptor of the log. syslog(3)
// cannot be bounded in time: on a full queue it blocks in send for as long
// as the daemon does not read. Nothing goes to the console either.
#include "platform/system_log.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/host_calls.hpp"

namespace platform {

namespace {

constexpr const char* LogPath = "/dev/log";
constexpr std::int64_t LongestWaitMilliseconds = 1000;
constexpr int UserFacility = 1 << 3;
constexpr int NoticeLevel = 5;
constexpr int ErrorLevel = 3;

// "<PRI>Mmm dd hh:mm:ss IDENTITY[PID]: LINE", the time local as syslog(3)
// writes it, the day padded with a space.
std::string Datagram(std::string_view identity, LogPriority priority, std::string_view line) {
  const int level = priority == LogPriority::Error ? ErrorLevel : NoticeLevel;
  std::string datagram(1, '<');
  datagram.append(std::to_string(UserFacility | level)).append(">");
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = "";
  if (::localtime_r(&now, &local) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  }
  datagram.append(stamp).append(" ").append(identity);
  datagram.append("[").append(std::to_string(::getpid())).append("]: ").append(line);
  return datagram;
}

// One descriptor, closed when it goes out of scope. A failed close of a
// socket that sent a datagram loses nothing.
class Socket {
 public:
  Socket() : descriptor_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {}
  ~Socket() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  Socket(Socket&&) = delete;
  Socket& operator=(Socket&&) = delete;
  [[nodiscard]] int Descriptor() const { return descriptor_; }

 private:
  int descriptor_;
};

bool Connect(int descriptor) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, LogPath, std::strlen(LogPath));
  for (;;) {
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return true;
    }
    if (errno != EINTR) return false;
  }
}

// Sends the datagram, waiting for room until the deadline.
void Send(int descriptor, std::string_view datagram) {
  const std::int64_t deadline = MonotonicMilliseconds() + LongestWaitMilliseconds;
  for (;;) {
    if (::send(descriptor, datagram.data(), datagram.size(), MSG_NOSIGNAL) >= 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    const std::int64_t left = deadline - MonotonicMilliseconds();
    if (left <= 0) return;
    pollfd room{descriptor, POLLOUT, 0};
    if (::poll(&room, 1, static_cast<int>(left)) < 0 && errno != EINTR) return;
  }
}

}  // namespace

void WriteSystemLog(std::string_view identity, LogPriority priority, std::string_view line) {
  const Socket socket;
  if (socket.Descriptor() < 0 || !Connect(socket.Descriptor())) return;
  Send(socket.Descriptor(), Datagram(identity, priority, line));
}

}  // namespace platform
