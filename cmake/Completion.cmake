# Bash completion for both programs, installed where bash-completion looks
# for a command's completion when it is first completed; they belong to the
# programs' component, so to the programs' package.
include(GNUInstallDirs)

install(FILES completion/eventswitch completion/eventlist
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT programs)
