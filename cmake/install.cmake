# `cmake --install <build> [--prefix P]`: the executable into P/bin and, for
# VMs that run systemd, korvane.service into P/lib/systemd/system, its
# ExecStart naming P/bin/korvane. The unit is written at install time, so a
# --prefix given then is honoured (DESTDIR too).
include(GNUInstallDirs)
install(TARGETS korvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(KORVANE_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where korvane.service goes, relative to the install prefix")
install(CODE "
  set(KORVANE_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/korvane.service.in\"
                 \"${CMAKE_BINARY_DIR}/packaging/korvane.service\" @ONLY)
  file(INSTALL \"${CMAKE_BINARY_DIR}/packaging/korvane.service\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${KORVANE_SYSTEMD_UNIT_DIR}\")
")
