#include "support/private_mounts.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace testsupport {

namespace {

namespace fs = std::filesystem;

std::string Failed(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

PrivateMounts::PrivateMounts() {
  if (::geteuid() != 0) {
    why_ = "needs root: a mount namespace of its own";
    return;
  }
  host_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
  root_ = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  working_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (host_ < 0 || root_ < 0 || working_ < 0) {
    why_ = Failed("this environment lets no namespace be left again: /proc/self/ns/mnt");
    return;
  }
  if (::unshare(CLONE_NEWNS) != 0) {
    why_ = Failed("this environment refuses a mount namespace of its own (unshare)");
    return;
  }
  entered_ = true;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    if (errno != EINVAL) {
      why_ = Failed("this environment refuses private mounts: /");
      return;
    }
    why_ = EnterOwnRoot();
    if (!why_.empty()) return;
  }
  for (const char* at : {"/run", "/media"}) {
    if (::mount("eventswitch-test", at, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      why_ = Failed(std::string("this environment refuses a tmpfs on ") + at);
      return;
    }
  }
  fs::create_directories("/run/mount");
  fs::create_directories("/run/media");
}

std::string PrivateMounts::EnterOwnRoot() {
  // The chroot's /dev is a mount of its own: private, a tmpfs over it holds
  // the new root, and its devices come back in the new root once the copy
  // of that tmpfs is taken off them again.
  struct stat dev {};
  struct stat top {};
  if (::stat("/dev", &dev) != 0 || ::stat("/", &top) != 0 || dev.st_dev == top.st_dev) {
    return "this environment is a chroot whose / and /dev are no mounts of their own: "
           "nothing mounted here would stay off the host";
  }
  if (::mount(nullptr, "/dev", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Failed("this environment refuses private mounts: /dev");
  }
  if (::mount("eventswitch-test-root", "/dev", "tmpfs", 0, "mode=0755") != 0) {
    return Failed("this environment refuses a tmpfs on /dev");
  }
  if (::mkdir("/dev/root", 0755) != 0 ||
      ::mount("/", "/dev/root", nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
      ::mount(nullptr, "/dev/root", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::umount2("/dev/root/dev", MNT_DETACH) != 0) {
    return Failed("this environment refuses a bind of its tree");
  }
  if (::chdir("/dev/root") != 0 || ::chroot(".") != 0 || ::chdir("/") != 0) {
    return Failed("cannot enter the namespace's own root");
  }
  return {};
}

PrivateMounts::~PrivateMounts() {
  // Back to the host's namespace, where this one and every mount in it go,
  // and to the root and working directory of the start: entering a
  // namespace sets both to its root, outside any chroot. A test process
  // that cannot return would run on in the wrong tree: it ends instead.
  if (entered_ && (::setns(host_, CLONE_NEWNS) != 0 || ::fchdir(root_) != 0 || ::chroot(".") != 0 ||
                   ::fchdir(working_) != 0)) {
    std::fprintf(stderr, "cannot return to the host's mount namespace: %s\n", std::strerror(errno));
    std::abort();
  }
  for (const int descriptor : {host_, root_, working_}) {
    if (descriptor >= 0) ::close(descriptor);
  }
}

}  // namespace testsupport
