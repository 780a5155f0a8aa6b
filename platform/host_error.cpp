// The mapping from host errno values to the error numbers the user sees.
#include "host_error.hpp"

#include <cerrno>

namespace platform {

std::int16_t ErrorNumberFor(int hostError) {
  switch (hostError) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
      return 76;  // a directory of the path is missing
    case ENAMETOOLONG:
      return 64;  // bad file name
    case EACCES:
    case EPERM:
    case EISDIR:
    case EBADF:
      return 75;  // access refused
    case EROFS:
    case ETXTBSY:
    case EAGAIN:
      return 70;  // write-protected or busy
    case EMFILE:
    case ENFILE:
      return 67;  // no file handle free
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return 61;  // disk full
    case ENOMEDIUM:
    case ENXIO:
    case ENODEV:
      return 71;  // drive not ready
    case EIO:
      return 72;  // disk fault
    default:
      return 57;  // general failure
  }
}

void FailHost(int hostError, Place place) { throw FatalError(ErrorNumberFor(hostError), place); }

}  // namespace platform
