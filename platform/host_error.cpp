// The mapping from host errno values to the error numbers the user sees.
#include "host_error.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {

namespace {

constexpr std::int16_t Number(ErrorNumber number) { return static_cast<std::int16_t>(number); }

}  // namespace

std::int16_t ErrorNumberFor(int hostError) {
  switch (hostError) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return Number(ErrorNumber::PathNotFound);
    case ENAMETOOLONG:
      return Number(ErrorNumber::BadFileName);
    case EACCES:
    case EPERM:
    case EISDIR:
    case EBADF:
      return Number(ErrorNumber::AccessRefused);
    case EROFS:
    case ETXTBSY:
    case EAGAIN:
      return Number(ErrorNumber::WriteProtected);
    case EMFILE:
    case ENFILE:
      return Number(ErrorNumber::NoFreeHandle);
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return Number(ErrorNumber::DiskFull);
    case ENOMEDIUM:
    case ENXIO:
    case ENODEV:
      return Number(ErrorNumber::NoMedium);
    case EIO:
      return Number(ErrorNumber::DiskFault);
    default:
      return Number(ErrorNumber::HostFailure);
  }
}

std::string DescribeHostError(int hostError) { return std::strerror(hostError); }

void FailHost(int hostError, Place place, std::string path) {
  throw FatalError(ErrorNumberFor(hostError), place, hostError, std::move(path));
}

}  // namespace platform
