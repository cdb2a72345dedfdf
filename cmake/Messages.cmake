# The message catalogs: po/zimbrel.pot, the template translators work from, made from the
# sources by xgettext (the target zimbrel_pot writes it back into po/ after a text in the
# code changed; a test fails while the two differ), and each po/<language>.po compiled
# by msgfmt into share/locale/<language>/LC_MESSAGES/zimbrel.mo, where the program looks
# for it beside its own bin/ folder.

find_program(ZIMBREL_XGETTEXT xgettext REQUIRED)
find_program(ZIMBREL_MSGFMT msgfmt REQUIRED)

# Every marked text with its layout note, by file and without line numbers, so that the
# template changes only when a text or its note does.
file(GLOB_RECURSE zimbrelMessageSources CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}
     ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.h)
list(SORT zimbrelMessageSources)
set(ZIMBREL_POT_BUILT ${CMAKE_BINARY_DIR}/po/zimbrel.pot)
add_custom_command(OUTPUT ${ZIMBREL_POT_BUILT}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/po
                   COMMAND ${ZIMBREL_XGETTEXT} --from-code=UTF-8 --language=C++ --keyword= --keyword=Msg
                           --add-comments=Layout: --add-location=file --sort-by-file --no-wrap
                           --package-name=zimbrel --package-version=${PROJECT_VERSION}
                           --copyright-holder=Zimbrel-teamet --msgid-bugs-address=zimbrel@example.invalid
                           -o ${ZIMBREL_POT_BUILT}.new ${zimbrelMessageSources}
                   COMMAND ${CMAKE_COMMAND} -DPOT=${ZIMBREL_POT_BUILT} -P ${CMAKE_SOURCE_DIR}/cmake/SteadyPot.cmake
                   WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                   DEPENDS ${zimbrelMessageSources} ${CMAKE_SOURCE_DIR}/cmake/SteadyPot.cmake VERBATIM)
add_custom_target(zimbrel_pot_built ALL DEPENDS ${ZIMBREL_POT_BUILT})
add_custom_target(zimbrel_pot
                  COMMAND ${CMAKE_COMMAND} -E copy ${ZIMBREL_POT_BUILT} ${CMAKE_SOURCE_DIR}/po/zimbrel.pot
                  DEPENDS ${ZIMBREL_POT_BUILT} VERBATIM)

set(ZIMBREL_CATALOG_DIR ${CMAKE_BINARY_DIR}/share/locale)
file(GLOB zimbrelCatalogs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/po/*.po)
set(zimbrelCompiled)
foreach(po ${zimbrelCatalogs})
  get_filename_component(language ${po} NAME_WE)
  set(mo ${ZIMBREL_CATALOG_DIR}/${language}/LC_MESSAGES/zimbrel.mo)
  add_custom_command(OUTPUT ${mo}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${ZIMBREL_CATALOG_DIR}/${language}/LC_MESSAGES
                     COMMAND ${ZIMBREL_MSGFMT} --check --output-file=${mo} ${po}
                     DEPENDS ${po} VERBATIM)
  list(APPEND zimbrelCompiled ${mo})
  install(FILES ${mo} DESTINATION share/locale/${language}/LC_MESSAGES)
endforeach()
add_custom_target(zimbrel_catalogs ALL DEPENDS ${zimbrelCompiled})
