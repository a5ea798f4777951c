# Everything a user installs beyond the library itself: the version header, manual pages,
# the API reference, the service's systemd files and example configuration, and the Debian
# packages (CPack's DEB generator; scripts/package.sh runs it).

# --- the version, set once by project(VERSION) ---
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.hpp.in
  ${PROJECT_BINARY_DIR}/generated/include/velmora/version.hpp @ONLY)
target_include_directories(velmora PUBLIC $<BUILD_INTERFACE:${PROJECT_BINARY_DIR}/generated/include>)
target_include_directories(velmora_objects PRIVATE ${PROJECT_BINARY_DIR}/generated/include)
foreach(tool velmora-service velmora-cli)
  if(TARGET ${tool})
    target_include_directories(${tool} PRIVATE ${PROJECT_BINARY_DIR}/generated/include)
  endif()
endforeach()
if(TARGET velmora_service_net)
  target_include_directories(velmora_service_net PUBLIC ${PROJECT_BINARY_DIR}/generated/include)
endif()
install(FILES ${PROJECT_BINARY_DIR}/generated/include/velmora/version.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velmora COMPONENT dev)

# --- the layout of the Debian packages ---
# scripts/package.sh configures with VELMORA_DEB_PACKAGING=ON and the prefix /usr: the tools
# then find the library in the system's library folder (no RPATH, which Debian forbids) and
# each package gets its own copyright and Debian changelog.
option(VELMORA_DEB_PACKAGING "Lay the install out for the Debian packages (prefix /usr)" OFF)
if(VELMORA_DEB_PACKAGING)
  foreach(tool velmora-service velmora-cli)
    if(TARGET ${tool})
      set_target_properties(${tool} PROPERTIES INSTALL_RPATH "")
    endif()
  endforeach()
endif()
install(FILES ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT lib)

# --- manual pages, written once in scdoc ---
find_program(VELMORA_SCDOC scdoc)
find_program(VELMORA_GZIP gzip)
set(VELMORA_MAN_PAGES "")
if(VELMORA_SCDOC AND VELMORA_GZIP)
  foreach(page velmora.1:cli:velmora-cli velmora-service.8:service:velmora-service)
    string(REPLACE ":" ";" parts ${page})
    list(GET parts 0 name)
    list(GET parts 1 component)
    list(GET parts 2 tool)
    if(NOT TARGET ${tool})
      continue()
    endif()
    string(REGEX REPLACE ".*\\." "" section ${name})
    set(source ${PROJECT_SOURCE_DIR}/docs/man/${name}.scd)
    set(output ${PROJECT_BINARY_DIR}/man/${name}.gz)
    # gzip -n: no name or time stamp inside, so the same page makes the same package.
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND ${VELMORA_SCDOC} < ${source} > ${PROJECT_BINARY_DIR}/man/${name}
      COMMAND ${VELMORA_GZIP} -9nf ${PROJECT_BINARY_DIR}/man/${name}
      DEPENDS ${source} VERBATIM)
    list(APPEND VELMORA_MAN_PAGES ${output})
    # OPTIONAL, as the tools are: a build of the library alone still installs.
    install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component} OPTIONAL)
  endforeach()
  if(VELMORA_MAN_PAGES)
    add_custom_target(velmora_man ALL DEPENDS ${VELMORA_MAN_PAGES})
  endif()
else()
  message(STATUS "scdoc or gzip not found: no manual pages")
endif()

# --- shell completions, written by the command from its own declared command line ---
# Installed where each shell looks for completions of installed programs: bash-completion's
# folder, zsh's site-functions (vendor-completions in the Debian packages, where Debian's
# zsh looks) and fish's vendor_completions.d.
if(TARGET velmora-cli AND NOT CMAKE_CROSSCOMPILING)
  if(VELMORA_DEB_PACKAGING)
    set(VELMORA_ZSH_DEFAULT_DIR ${CMAKE_INSTALL_DATAROOTDIR}/zsh/vendor-completions)
  else()
    set(VELMORA_ZSH_DEFAULT_DIR ${CMAKE_INSTALL_DATAROOTDIR}/zsh/site-functions)
  endif()
  set(VELMORA_BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions CACHE PATH
    "Folder of bash completions")
  set(VELMORA_ZSH_COMPLETION_DIR ${VELMORA_ZSH_DEFAULT_DIR} CACHE PATH "Folder of zsh completions")
  set(VELMORA_FISH_COMPLETION_DIR ${CMAKE_INSTALL_DATAROOTDIR}/fish/vendor_completions.d CACHE PATH
    "Folder of fish completions")
  set(VELMORA_COMPLETIONS "")
  foreach(entry bash:velmora:BASH zsh:_velmora:ZSH fish:velmora.fish:FISH)
    string(REPLACE ":" ";" parts ${entry})
    list(GET parts 0 shell)
    list(GET parts 1 file)
    list(GET parts 2 upper)
    set(output ${PROJECT_BINARY_DIR}/completion/${shell}/${file})
    add_custom_command(OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/completion/${shell}
      COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:velmora-cli> -DSHELL_NAME=${shell} -DOUTPUT=${output}
        -P ${PROJECT_SOURCE_DIR}/cmake/write_completion.cmake
      DEPENDS velmora-cli ${PROJECT_SOURCE_DIR}/cmake/write_completion.cmake VERBATIM)
    list(APPEND VELMORA_COMPLETIONS ${output})
    install(FILES ${output} DESTINATION ${VELMORA_${upper}_COMPLETION_DIR} COMPONENT cli OPTIONAL)
  endforeach()
  add_custom_target(velmora_completions ALL DEPENDS ${VELMORA_COMPLETIONS})
endif()

# --- API reference: Doxygen over include/velmora/ ---
# `cmake --build B --target velmora_doc` writes B/doc/html; every warning (an undocumented
# public name, a broken reference) fails it. Installed by the -doc package.
find_package(Doxygen QUIET)
if(DOXYGEN_FOUND)
  set(VELMORA_DOC_OUT ${PROJECT_BINARY_DIR}/doc)
  configure_file(${PROJECT_SOURCE_DIR}/docs/api/Doxyfile.in ${VELMORA_DOC_OUT}/Doxyfile @ONLY)
  file(GLOB_RECURSE VELMORA_PUBLIC_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/velmora/*.hpp)
  file(GLOB VELMORA_API_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/api/*.md)
  add_custom_command(OUTPUT ${VELMORA_DOC_OUT}/html/index.html
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${VELMORA_DOC_OUT}/html
    COMMAND ${DOXYGEN_EXECUTABLE} ${VELMORA_DOC_OUT}/Doxyfile
    DEPENDS ${VELMORA_PUBLIC_HEADERS} ${VELMORA_API_PAGES} ${VELMORA_DOC_OUT}/Doxyfile
      ${PROJECT_BINARY_DIR}/generated/include/velmora/version.hpp
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} VERBATIM)
  add_custom_target(velmora_doc DEPENDS ${VELMORA_DOC_OUT}/html/index.html)
  install(DIRECTORY ${VELMORA_DOC_OUT}/html DESTINATION ${CMAKE_INSTALL_DOCDIR}
    COMPONENT doc OPTIONAL)
endif()

# --- velmora-service as a system service ---
if(TARGET velmora-service)
  set(VELMORA_SYSTEMD_UNIT_DIR "" CACHE PATH "Folder of systemd units (default: systemd's own, else lib/systemd/system)")
  set(VELMORA_SYSUSERS_DIR "" CACHE PATH "Folder of sysusers.d files (default: systemd's own)")
  set(VELMORA_TMPFILES_DIR "" CACHE PATH "Folder of tmpfiles.d files (default: systemd's own)")
  pkg_check_modules(VELMORA_SYSTEMD QUIET systemd)
  foreach(kind UNIT:systemdsystemunitdir:lib/systemd/system
               SYSUSERS:sysusersdir:${CMAKE_INSTALL_LIBDIR}/sysusers.d
               TMPFILES:tmpfilesdir:${CMAKE_INSTALL_LIBDIR}/tmpfiles.d)
    string(REPLACE ":" ";" parts ${kind})
    list(GET parts 0 name)
    list(GET parts 1 variable)
    list(GET parts 2 fallback)
    set(dir_variable VELMORA_SYSTEMD_UNIT_DIR)
    if(NOT name STREQUAL "UNIT")
      set(dir_variable VELMORA_${name}_DIR)
    endif()
    if(NOT ${dir_variable})
      set(found "")
      # systemd's own folders only for the system's prefix; elsewhere under the prefix.
      if(VELMORA_SYSTEMD_FOUND AND CMAKE_INSTALL_PREFIX STREQUAL "/usr")
        pkg_get_variable(found systemd ${variable})
      endif()
      if(found)
        set(${dir_variable} ${found})
      else()
        set(${dir_variable} ${fallback})
      endif()
    endif()
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/velmora-service.service
    DESTINATION ${VELMORA_SYSTEMD_UNIT_DIR} COMPONENT service)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/velmora-service.sysusers
    DESTINATION ${VELMORA_SYSUSERS_DIR} RENAME velmora-service.conf COMPONENT service)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/velmora-service.tmpfiles
    DESTINATION ${VELMORA_TMPFILES_DIR} RENAME velmora-service.conf COMPONENT service)
  # /etc for the system's prefix; under any other prefix its etc/, so that
  # `cmake --install --prefix DIR` writes nothing outside DIR.
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(VELMORA_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/velmora)
  else()
    set(VELMORA_CONFIG_DIR ${CMAKE_INSTALL_SYSCONFDIR}/velmora)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/velmora-service.conf
    DESTINATION ${VELMORA_CONFIG_DIR} COMPONENT service)
endif()

# --- Debian packages (cpack -G DEB, run by scripts/package.sh) ---
# Only when Velmora is the project being built: a project that adds it with
# add_subdirectory keeps its own CPack configuration.
if(NOT VELMORA_TOP_LEVEL)
  return()
endif()
set(VELMORA_DEB_LIB libvelmora${PROJECT_VERSION_MAJOR})
set(VELMORA_DEB_RELEASE 1)
set(VELMORA_DEB_VERSION ${PROJECT_VERSION}-${VELMORA_DEB_RELEASE})
set(VELMORA_DEB_MAINTAINER "The Velmora developers <maintainers@velmora.example>")
set(VELMORA_DEB_PACKAGES "lib:${VELMORA_DEB_LIB}" "dev:libvelmora-dev" "doc:libvelmora-doc")
if(TARGET velmora-cli)
  list(APPEND VELMORA_DEB_PACKAGES "cli:velmora")
endif()
if(TARGET velmora-service)
  list(APPEND VELMORA_DEB_PACKAGES "service:velmora-service")
endif()

if(VELMORA_DEB_PACKAGING)
  # The Debian copyright file (machine-readable) from LICENSE, and a Debian changelog
  # pointing at CHANGELOG.md; both go into every package's documentation folder.
  file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE VELMORA_LICENSE_LINES)
  list(GET VELMORA_LICENSE_LINES 2 VELMORA_COPYRIGHT_LINE)
  string(REGEX REPLACE "^Copyright \\(c\\) " "" VELMORA_COPYRIGHT_LINE "${VELMORA_COPYRIGHT_LINE}")
  list(SUBLIST VELMORA_LICENSE_LINES 4 -1 VELMORA_LICENSE_BODY)
  set(VELMORA_LICENSE_TEXT "")
  foreach(line IN LISTS VELMORA_LICENSE_BODY)
    if(line STREQUAL "")
      string(APPEND VELMORA_LICENSE_TEXT " .\n")
    else()
      string(APPEND VELMORA_LICENSE_TEXT " ${line}\n")
    endif()
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/deb/copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: velmora\n\n"
    "Files: *\nCopyright: ${VELMORA_COPYRIGHT_LINE}\nLicense: Expat\n"
    "${VELMORA_LICENSE_TEXT}")
  # SOURCE_DATE_EPOCH, when set, fixes the date, as reproducible builds want.
  string(TIMESTAMP VELMORA_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(WRITE ${PROJECT_BINARY_DIR}/deb/changelog.Debian
    "velmora (${VELMORA_DEB_VERSION}) unstable; urgency=medium\n\n"
    "  * Built from the upstream sources with CPack; the changes for users are in\n"
    "    /usr/share/doc/velmora/CHANGELOG.md (package ${VELMORA_DEB_LIB}).\n\n"
    " -- ${VELMORA_DEB_MAINTAINER}  ${VELMORA_DEB_DATE}\n")
  execute_process(COMMAND ${VELMORA_GZIP} -9nf ${PROJECT_BINARY_DIR}/deb/changelog.Debian)
  foreach(entry ${VELMORA_DEB_PACKAGES})
    string(REPLACE ":" ";" parts ${entry})
    list(GET parts 0 component)
    list(GET parts 1 package)
    install(FILES ${PROJECT_BINARY_DIR}/deb/copyright ${PROJECT_BINARY_DIR}/deb/changelog.Debian.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR "The Velmora developers")
set(CPACK_PACKAGE_CONTACT "${VELMORA_DEB_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Absolute folders (/etc, /lib/systemd) land inside the package, not on the building machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VELMORA_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VELMORA_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://velmora.example/")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libvelmora.so.1 is in no installed package yet: dpkg-shlibdeps finds it in the build, and
# the command's dependency on its own package is written out below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_COMPONENTS_ALL "")
foreach(entry ${VELMORA_DEB_PACKAGES})
  string(REPLACE ":" ";" parts ${entry})
  list(GET parts 0 component)
  list(GET parts 1 package)
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
endforeach()
set(VELMORA_DEB_EXACT "(= ${VELMORA_DEB_VERSION})")

set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/lib/triggers)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIB_DESCRIPTION "C++20 client library of the Velmora service
Velmora sends and receives messages, reports presence, lists a team's users
and keeps JSON values shared by a team, against a Velmora service over HTTPS.
Calls block, or call back on the application's own event loop.

This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${VELMORA_DEB_LIB} ${VELMORA_DEB_EXACT}, nlohmann-json3-dev (>= 3.10)")
set(CPACK_DEBIAN_DEV_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DEV_DESCRIPTION "C++20 client library of the Velmora service (development files)
Velmora sends and receives messages, reports presence, lists a team's users
and keeps JSON values shared by a team, against a Velmora service over HTTPS.

This package holds the headers, the CMake package (find_package(velmora),
target velmora::velmora), the pkg-config module and the static library
libvelmora.a.")

set(CPACK_DEBIAN_DOC_PACKAGE_SECTION doc)
set(CPACK_DEBIAN_DOC_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_DOC_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_DOC_DESCRIPTION "C++20 client library of the Velmora service (API reference)
Velmora sends and receives messages, reports presence, lists a team's users
and keeps JSON values shared by a team, against a Velmora service over HTTPS.

This package holds the API reference in HTML, with the threading rules and
examples for blocking calls, completion callbacks, timers and event loops.")

set(CPACK_DEBIAN_CLI_PACKAGE_SECTION net)
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "${VELMORA_DEB_LIB} ${VELMORA_DEB_EXACT}")
set(CPACK_DEBIAN_CLI_DESCRIPTION "command-line client of the Velmora service
The velmora command sends and fetches messages, reports presence, lists a
team's users and stores and reads a team's JSON values on a Velmora service,
printing text or JSON. Completions for bash, zsh and fish are included.")

set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "systemd | passwd")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_SERVICE_DESCRIPTION "reference Velmora service (messages, presence, shared store)
velmora-service answers the Velmora client library over HTTPS, with client
certificates if asked, keeping its state in SQLite or in a PostgreSQL
database shared by several instances.

This package holds the service, a systemd unit running it as the system user
velmora, and an example configuration in /etc/velmora.")
include(CPack)
