// The host's words for a failure, and the two ways a failure is made.
#include "platform/host_error.hpp"

#include <cerrno>
#include <cstring>

namespace platform {

std::string DescribeHostError(int hostError) { return std::strerror(hostError); }

std::string HostFailure::Reason() const {
  if (!reason.empty()) return reason;
  if (hostError != 0) return DescribeHostError(hostError);
  return {};
}

HostFailure FailedCall(std::string_view call, std::string path) {
  return {errno, call, std::move(path), {}, NameRefusal::None};
}

HostFailure Failure(int hostError, std::string_view call, std::string path,
                    std::string_view reason) {
  return {hostError, call, std::move(path), std::string(reason), NameRefusal::None};
}

}  // namespace platform
