// dlopen of the library whose name the build found (EVENTSWITCH_TERMINFO_LIBRARY,
// its soname), every symbol bound at once; or, where EVENTSWITCH_TERMINFO_LINKED
// says that terminfo is linked in, the functions themselves.
#include "platform/terminfo.hpp"

#ifndef EVENTSWITCH_TERMINFO_LINKED
#include <dlfcn.h>
#endif

namespace platform {

#ifdef EVENTSWITCH_TERMINFO_LINKED

const Terminfo* LoadTerminfo() {
  static const Terminfo linked{&::setupterm, &::tigetstr, &::tiparm, &::tputs};
  return &linked;
}

#else

namespace {

template <typename Function>
bool Bind(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(::dlsym(library, name));  // NOLINT: dlsym's way
  return function != nullptr;
}

const Terminfo* Load() {
  // Kept for the rest of the run: the screen draws with it until the end.
  void* library = ::dlopen(EVENTSWITCH_TERMINFO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  static Terminfo loaded{};
  if (!Bind(library, "setupterm", loaded.setupterm) ||
      !Bind(library, "tigetstr", loaded.tigetstr) || !Bind(library, "tiparm", loaded.tiparm) ||
      !Bind(library, "tputs", loaded.tputs)) {
    // Not the library asked for; nothing of it is used, and an unload that
    // fails leaves only its mapping behind.
    (void)::dlclose(library);
    return nullptr;
  }
  return &loaded;
}

}  // namespace

const Terminfo* LoadTerminfo() {
  static const Terminfo* const terminfo = Load();
  return terminfo;
}

#endif

}  // namespace platform
