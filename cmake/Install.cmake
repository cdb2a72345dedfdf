# Install rules for everything besides the binary: the manual pages, the systemd units,
# bash completion, the JSON Schema of --json, and the documents and examples under share/doc/zimbrel; the Debian
# package that CPack builds from the same install tree; and the tests that build the
# package, lint it and try what it installs.

set(ZIMBREL_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
    "Where the systemd units go, under the install prefix unless absolute")
set(ZIMBREL_BASH_COMPLETION_DIR share/bash-completion/completions CACHE STRING
    "Where the bash completion goes, under the install prefix unless absolute")
set(zimbrelDocDir share/doc/zimbrel)
set(zimbrelContact "Zimbrel-teamet <zimbrel@example.invalid>")
set(staged ${CMAKE_BINARY_DIR}/staged)

# A stripped install (the package's, or cmake --install --strip) drops the binary's
# .comment section too, which names only the compilers that built its parts.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section .comment
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/zimbrel\" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"objcopy could not remove the .comment section of zimbrel\")
    endif()
  endif()
")

# Debian wants manual pages and the changelog compressed with gzip at its best, without
# a name or time stamp in the header so that two builds give the same bytes.
find_program(ZIMBREL_GZIP gzip REQUIRED)
set(compressed)
foreach(file man/zimbrel.1 man/sv/zimbrel.1 dist/changelog)
  set(copy ${staged}/${file})
  add_custom_command(OUTPUT ${copy}.gz
                     COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/${file} ${copy}
                     COMMAND ${ZIMBREL_GZIP} -9nf ${copy}
                     DEPENDS ${CMAKE_SOURCE_DIR}/${file} VERBATIM)
  list(APPEND compressed ${copy}.gz)
endforeach()
add_custom_target(zimbrel_compressed ALL DEPENDS ${compressed})

install(FILES ${staged}/man/zimbrel.1.gz DESTINATION share/man/man1)
install(FILES ${staged}/man/sv/zimbrel.1.gz DESTINATION share/man/sv/man1)
install(FILES ${staged}/dist/changelog.gz DESTINATION ${zimbrelDocDir})

# The copyright file carries the licence of LICENSE in Debian's machine-readable form,
# made from it so that the two cannot drift apart.
file(READ ${CMAKE_SOURCE_DIR}/LICENSE licence)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" unused "${licence}")
set(ZIMBREL_COPYRIGHT "${CMAKE_MATCH_1}")
string(FIND "${licence}" "Permission is hereby granted" start)
string(SUBSTRING "${licence}" ${start} -1 licence)
string(STRIP "${licence}" licence)
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " licence "${licence}")
set(ZIMBREL_LICENSE_TEXT " ${licence}")
set(ZIMBREL_CONTACT "${zimbrelContact}")
configure_file(${CMAKE_SOURCE_DIR}/dist/copyright.in ${staged}/copyright @ONLY)
install(FILES ${staged}/copyright DESTINATION ${zimbrelDocDir})

install(FILES ${CMAKE_SOURCE_DIR}/dist/srv-rules.conf ${CMAKE_SOURCE_DIR}/dist/logrotate
        DESTINATION ${zimbrelDocDir}/examples)
# The JSON Schema of the --json listing, for the scripts and monitoring that read it.
install(FILES ${CMAKE_SOURCE_DIR}/dist/zimbrel.schema.json DESTINATION share/zimbrel)
install(FILES ${CMAKE_SOURCE_DIR}/dist/zimbrel.bash-completion
        DESTINATION ${ZIMBREL_BASH_COMPLETION_DIR} RENAME zimbrel)

# The service names the binary by its full path, which is known only when installing:
# CPack installs under /usr, cmake --install under the prefix it is given.
install(CODE "
  set(ZIMBREL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/bin\")
  configure_file(\"${CMAKE_SOURCE_DIR}/dist/systemd/zimbrel@.service.in\"
                 \"${staged}/systemd/zimbrel@.service\" @ONLY)
")
install(FILES ${staged}/systemd/zimbrel@.service ${CMAKE_SOURCE_DIR}/dist/systemd/zimbrel@.timer
        DESTINATION ${ZIMBREL_SYSTEMD_UNIT_DIR})

# The units read /etc/zimbrel/<instance>.conf, so an install onto the system makes the
# folder, empty; an install under any other prefix is no system's and leaves /etc alone.
install(CODE "
  if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr(/local)?/?$\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}/etc/zimbrel\")
  endif()
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zimbrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${zimbrelContact}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${zimbrelContact}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "prunes a folder of rule files by age or by DIR.IDX")
# The summary is the package's first description line; this text follows it, each line
# within 80 columns once dpkg has put its blank in front.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Zimbrel lists, deletes or moves the *.RUL files of a folder that are older\n"
  "than a number of months or days, or that the index file DIR.IDX does not\n"
  "name, and keeps a record of each run in RULES.LOG. It behaves as a DOS\n"
  "program: 8.3 names, code page 437 files and an 80 x 25 screen, with Swedish\n"
  "texts. Template systemd units run it daily, one rule folder per instance.")
string(REPLACE ";" "" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
# The completion file is read only where bash-completion is installed.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# systemd reads unit files again only when told, after an upgrade as after a removal.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/dist/postinst ${CMAKE_SOURCE_DIR}/dist/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

find_program(ZIMBREL_DPKG dpkg)
if(ZIMBREL_DPKG)
  execute_process(COMMAND ${ZIMBREL_DPKG} --print-architecture
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
# The libraries the binary really links come from dpkg-shlibdeps where it is installed;
# without it the package names the C library, and the C++ run-time libraries where the
# program does not carry them.
find_program(ZIMBREL_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(ZIMBREL_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
elseif(ZIMBREL_STATIC_RUNTIME)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
endif()

include(CPack)

if(ZIMBREL_TESTS)
  # install.deb builds the package once into the build folder; the tests after it
  # look at what it holds. A Debug build is hardened without the fortified functions,
  # which need an optimised build (Hardening.cmake).
  set(deb ${CMAKE_BINARY_DIR}/deb-test)
  set(fortified $<IF:$<AND:$<BOOL:${ZIMBREL_HARDEN}>,$<NOT:$<CONFIG:Debug>>>,ON,OFF>)
  add_test(NAME install.deb
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/package.sh
                   ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} ${PROJECT_VERSION} ${deb} $<IF:$<BOOL:${ZIMBREL_HARDEN}>,ON,OFF>
                   ${CMAKE_CXX_COMPILER_ID} ${fortified})
  set_tests_properties(install.deb PROPERTIES TIMEOUT 300 FIXTURES_SETUP zimbrel_deb)
  add_test(NAME install.lintian COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/lintian.sh ${deb} $<IF:$<BOOL:${ZIMBREL_HARDEN}>,ON,OFF>
                                          ${CMAKE_CXX_COMPILER_ID} ${fortified})
  add_test(NAME install.units COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/units.sh ${deb}/root)
  add_test(NAME install.service COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/service.sh ${deb}/root
                                          $<IF:$<TARGET_EXISTS:zimbrel_seccomp_run>,$<TARGET_FILE:zimbrel_seccomp_run>,none>)
  add_test(NAME install.admin COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/admin.sh ${deb}/root)
  set_tests_properties(install.lintian install.units install.service install.admin PROPERTIES
                       TIMEOUT 300 FIXTURES_REQUIRED zimbrel_deb SKIP_RETURN_CODE 77)
  add_test(NAME install.manpages
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/manpages.sh
                   ${CMAKE_SOURCE_DIR}/man/zimbrel.1 ${CMAKE_SOURCE_DIR}/man/sv/zimbrel.1)
  add_test(NAME install.examples
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/examples.sh $<TARGET_FILE:zimbrel>
                   ${CMAKE_SOURCE_DIR}/man/zimbrel.1 ${CMAKE_SOURCE_DIR}/man/sv/zimbrel.1)
  set_tests_properties(install.examples PROPERTIES TIMEOUT 240)
  add_test(NAME install.runcommand
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/install/runcommand.sh ${CMAKE_SOURCE_DIR})
  set_tests_properties(install.runcommand PROPERTIES TIMEOUT 300)
  set_tests_properties(install.manpages PROPERTIES TIMEOUT 60)
endif()
