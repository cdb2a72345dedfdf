# The hardening flags Debian builds every package with, taken from dpkg-buildflags with
# hardening=+all where it is installed (stack protector, fortified functions, format
# checks, read-only relocations and immediate binding), a fixed copy of them elsewhere,
# and what Debian's next release adds: stack clash protection, and control flow
# protection on x86-64. PIE is asked for outright. zimbrel_harden(target) gives them to
# the program and its libraries in every build but the sanitizer and fuzz builds, so that
# the binary the tests run is the one the package ships; the test programs keep the
# plain flags, and the optimisation and debug flags stay the build type's.

if(ZIMBREL_SANITIZE OR ZIMBREL_FUZZ)
  set(zimbrelHardenDefault OFF)
else()
  set(zimbrelHardenDefault ON)
endif()
option(ZIMBREL_HARDEN "Build with Debian's hardening flags (off by default in sanitizer and fuzz builds)"
       ${zimbrelHardenDefault})

if(ZIMBREL_HARDEN)
  include(CheckCXXCompilerFlag)
  set(hardenCompile)
  set(hardenLink)
  find_program(ZIMBREL_DPKG_BUILDFLAGS dpkg-buildflags)
  if(ZIMBREL_DPKG_BUILDFLAGS)
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                              ${ZIMBREL_DPKG_BUILDFLAGS} --get ${kind}
                      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
      endif()
      separate_arguments(flags UNIX_COMMAND "${flags}")
      # The build type chooses optimisation and debug information; the path maps only
      # make a distribution's build reproducible.
      list(FILTER flags EXCLUDE REGEX "^-(g|O)|^-f(file|debug|macro)-prefix-map=")
      if(kind STREQUAL LDFLAGS)
        list(APPEND hardenLink ${flags})
      else()
        list(APPEND hardenCompile ${flags})
      endif()
    endforeach()
  else()
    set(hardenCompile -Wdate-time -D_FORTIFY_SOURCE=2 -fstack-protector-strong -Wformat -Werror=format-security)
    set(hardenLink -Wl,-z,relro -Wl,-z,now)
  endif()
  check_cxx_compiler_flag(-fstack-clash-protection zimbrelHasStackClash)
  if(zimbrelHasStackClash)
    list(APPEND hardenCompile -fstack-clash-protection)
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    check_cxx_compiler_flag(-fcf-protection zimbrelHasCfProtection)
    if(zimbrelHasCfProtection)
      list(APPEND hardenCompile -fcf-protection)
    endif()
  endif()
  list(REMOVE_DUPLICATES hardenCompile)
  # Fortified functions need an optimised build: glibc warns without one, and warnings
  # are errors here. A compiler that defines the macro itself must not see it twice.
  set(fortify)
  foreach(flag IN LISTS hardenCompile)
    if(flag MATCHES "^-D_FORTIFY_SOURCE")
      list(APPEND fortify "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>" "$<$<NOT:$<CONFIG:Debug>>:${flag}>")
    endif()
  endforeach()
  list(FILTER hardenCompile EXCLUDE REGEX "^-D_FORTIFY_SOURCE")
  set(ZIMBREL_HARDEN_COMPILE -fPIE ${hardenCompile} ${fortify})
  set(ZIMBREL_HARDEN_LINK -pie ${hardenLink})
endif()

function(zimbrel_harden target)
  if(ZIMBREL_HARDEN)
    target_compile_options(${target} PRIVATE ${ZIMBREL_HARDEN_COMPILE})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL EXECUTABLE)
      target_link_options(${target} PRIVATE ${ZIMBREL_HARDEN_LINK})
    endif()
  endif()
endfunction()
