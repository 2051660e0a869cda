# Installation layout and the Debian package.
#
#   bin/ambrel-tui, bin/ambrel-dxsim, bin/ambrel-twsim
#   share/man/man1/ambrel-tui.1.gz
#   share/doc/ambrel-tui/{README.md, config.example.toml, docs/*.md}
#
# `cmake --install build [--prefix DIR] [--strip]` installs; `cpack -G DEB` in the build tree
# (scripts/package) makes the package, with its dependencies read from the linked libraries.
include(GNUInstallDirs)

install(TARGETS ambrel-tui RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The simulators keep their short names in the build tree (tests and scripts use them) and get
# the program's prefix when installed, so they cannot clash with other programs in bin/.
foreach(sim dxsim twsim)
  if(TARGET ${sim})
    install(PROGRAMS $<TARGET_FILE:${sim}> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ambrel-${sim})
    # install(PROGRAMS) knows nothing of --strip; do what install(TARGETS) would.
    if(CMAKE_STRIP)
      install(CODE "
        if(CMAKE_INSTALL_DO_STRIP)
          execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/ambrel-${sim}\")
        endif()")
    endif()
  endif()
endforeach()

# Man pages are installed compressed, as Debian's policy asks (gzip -n: no name or time
# stamp, so the package is reproducible).
set(AMBREL_MAN_PAGE ${CMAKE_CURRENT_BINARY_DIR}/ambrel-tui.1.gz)
add_custom_command(
  OUTPUT ${AMBREL_MAN_PAGE}
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/docs/ambrel-tui.1 > ${AMBREL_MAN_PAGE}
  DEPENDS ${PROJECT_SOURCE_DIR}/docs/ambrel-tui.1
  VERBATIM)
add_custom_target(ambrel_man_page ALL DEPENDS ${AMBREL_MAN_PAGE})
install(FILES ${AMBREL_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The project's name is spelt with an underscore, the program's and the package's with a dash.
set(AMBREL_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/ambrel-tui)
install(FILES README.md config.example.toml DESTINATION ${AMBREL_DOC_DIR})
file(GLOB AMBREL_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${AMBREL_DOCS} DESTINATION ${AMBREL_DOC_DIR})

if(AMBREL_TESTS)
  add_test(NAME install_layout COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/install_test.sh ${PROJECT_BINARY_DIR})
  find_program(AMBREL_DOCS_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  add_test(NAME docs_agree
    COMMAND ${AMBREL_DOCS_PYTHON} ${PROJECT_SOURCE_DIR}/tests/package/docs_agree_test.py
      --source ${PROJECT_SOURCE_DIR} --binary $<TARGET_FILE:ambrel-tui>)
endif()

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ambrel-tui)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Ambrel")
set(CPACK_PACKAGE_CONTACT "ambrel-tui maintainers <maintainers@ambrel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keyboard-driven full-screen trading terminal")
set(CPACK_PACKAGE_DESCRIPTION "A trading terminal for the Linux text console. It connects to Interactive \
Brokers (TWS or IB Gateway over the TWS API socket) or to a DXtrade web platform and shows \
account metrics, positions, orders with realized P&L and the live quote on one dashboard; \
orders go out with one-key hotkeys or an order entry form. The DXtrade and TWS simulators \
ambrel-dxsim and ambrel-twsim come along for trying it without a broker.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# The journal examples and the key commands in the documentation use these; the program runs
# without them.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "sqlite3, keyutils")
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
