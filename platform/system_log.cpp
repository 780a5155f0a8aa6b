// openlog without LOG_CONS: a line the log does not take must not reach the
// console either. The connection is opened for the line and closed after it,
// so the run holds no descriptor of the log.
#include "platform/system_log.hpp"

#include <syslog.h>

#include <string>

namespace platform {

void WriteSystemLog(const char* identity, LogPriority priority, std::string_view line) {
  const std::string text(line);
  ::openlog(identity, LOG_PID, LOG_USER);
  ::syslog(priority == LogPriority::Error ? LOG_ERR : LOG_NOTICE, "%s", text.c_str());
  ::closelog();
}

}  // namespace platform
