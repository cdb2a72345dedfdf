# Install rules for the manual pages, the Debian package that CPack builds from the same
# install tree, and the tests that build the package and lint the pages.

install(FILES ${CMAKE_SOURCE_DIR}/man/zimbrel.1 DESTINATION share/man/man1)
install(FILES ${CMAKE_SOURCE_DIR}/man/sv/zimbrel.1 DESTINATION share/man/sv/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zimbrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Zimbrel-teamet <zimbrel@example.invalid>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Zimbrel-teamet <zimbrel@example.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "prunes a folder of rule files by age or by DIR.IDX")
# The summary is the package's first description line; this text follows it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Zimbrel lists, deletes or moves the *.RUL files of a folder that are older than\n"
  "a number of months or days, or that the index file DIR.IDX does not name, and\n"
  "keeps a record of each run in RULES.LOG. It behaves as a DOS program: 8.3 names,\n"
  "code page 437 files and an 80 x 25 screen, with Swedish texts.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

find_program(ZIMBREL_DPKG dpkg)
if(ZIMBREL_DPKG)
  execute_process(COMMAND ${ZIMBREL_DPKG} --print-architecture
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
# The libraries the binary really links come from dpkg-shlibdeps where it is installed;
# without it the package names the C and C++ run-time libraries it always needs.
find_program(ZIMBREL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ZIMBREL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()

include(CPack)

if(ZIMBREL_TESTS)
  add_test(NAME install.package
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/package.sh
                   ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} ${PROJECT_VERSION})
  add_test(NAME install.manpages
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/manpages.sh
                   ${CMAKE_SOURCE_DIR}/man/zimbrel.1 ${CMAKE_SOURCE_DIR}/man/sv/zimbrel.1)
  add_test(NAME install.runcommand
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/runcommand.sh ${CMAKE_SOURCE_DIR})
  set_tests_properties(install.package PROPERTIES TIMEOUT 300)
  set_tests_properties(install.runcommand PROPERTIES TIMEOUT 300)
  set_tests_properties(install.manpages PROPERTIES TIMEOUT 60)
endif()
