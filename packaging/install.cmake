# Install rules and the Debian package of pelkd.
#
#   cmake --install <build> [--prefix /usr]   daemon and fetch helper, launch script, units,
#                                             example, manual pages, bash completion, JSON
#                                             schemas, alert rules, client examples, the
#                                             segment's readers (header, its pkg-config
#                                             file, Python module), copyright and changelog
#   cpack -G DEB          (in <build>)        pelkd_<version>_<arch>.deb, prefix /usr
#
# The launch script and the unit name installed paths, so they are written at
# install time from the prefix in effect then (a --prefix given to
# cmake --install, or the package's /usr), not from the configure-time prefix.

include(GNUInstallDirs)

# The fetch helper goes beside the daemon, which looks for it in its own folder.
install(TARGETS pelkd pelkd-fetch pelkd-time RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The shared segment's readers for applications: the C header (found through
# pkg-config as pelk-time, written below) and the Python module, where python3
# finds it. The module needs nothing beyond python3's standard library; the
# package does not depend on python3, which an application that imports it has.
install(FILES ${PROJECT_SOURCE_DIR}/readers/pelk_time.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/readers/pelkd_time.py DESTINATION lib/python3/dist-packages)

install(FILES ${CMAKE_CURRENT_LIST_DIR}/daemon.env.example DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The replies' JSON schemas and the Prometheus alert rules are data other tools
# read; the client examples are documentation.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/schemas/ DESTINATION ${CMAKE_INSTALL_DATADIR}/pelkd/schemas
        FILES_MATCHING PATTERN "*.json")
install(FILES ${CMAKE_CURRENT_LIST_DIR}/alerts/pelkd-alerts.yml ${CMAKE_CURRENT_LIST_DIR}/alerts/pelkd-fleet-alerts.yml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/pelkd/alerts)
# The fleet designs' nginx and Varnish configurations, for an operator to adapt.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/fleet/tls-front.conf ${CMAKE_CURRENT_LIST_DIR}/fleet/origin-proxy.conf
              ${CMAKE_CURRENT_LIST_DIR}/fleet/shared-cache.vcl
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/fleet)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/grafana/pelkd-dashboard.json DESTINATION ${CMAKE_INSTALL_DATADIR}/pelkd/grafana)
install(FILES ${PROJECT_SOURCE_DIR}/examples/pelk_time.cpp ${PROJECT_SOURCE_DIR}/examples/pelk_time.py
              ${PROJECT_SOURCE_DIR}/examples/pelk_time.sh ${PROJECT_SOURCE_DIR}/examples/pelk_time_segment.c
              ${PROJECT_SOURCE_DIR}/examples/pelk_time_segment.py
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
foreach(_pelkd_command pelkd pelkd-launch pelkd-time)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/pelkd.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME ${_pelkd_command})
endforeach()

# Configure-time values handed to the install-time code below.
install(CODE "
set(_pelkd_templates \"${CMAKE_CURRENT_LIST_DIR}\")
set(_pelkd_staging \"${CMAKE_BINARY_DIR}/packaging\")
set(_pelkd_bindir \"${CMAKE_INSTALL_BINDIR}\")
set(_pelkd_sbindir \"${CMAKE_INSTALL_SBINDIR}\")
set(_pelkd_docdir \"${CMAKE_INSTALL_DOCDIR}\")
set(_pelkd_mandir \"${CMAKE_INSTALL_MANDIR}\")
set(_pelkd_includedir \"${CMAKE_INSTALL_INCLUDEDIR}\")
set(_pelkd_datadir \"${CMAKE_INSTALL_DATADIR}\")
set(_pelkd_version \"${PROJECT_VERSION}\")
set(_pelkd_built_daemon \"$<TARGET_FILE:pelkd>\")
")

install(CODE [[
function(_pelkd_full_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

_pelkd_full_path(_pelkd_bin_dest "${_pelkd_bindir}")
_pelkd_full_path(_pelkd_sbin_dest "${_pelkd_sbindir}")
_pelkd_full_path(_pelkd_doc_dest "${_pelkd_docdir}")
_pelkd_full_path(_pelkd_man_dest "${_pelkd_mandir}")
_pelkd_full_path(_pelkd_include_dest "${_pelkd_includedir}")
_pelkd_full_path(_pelkd_data_dest "${_pelkd_datadir}")

# pkg-config's entry for the header alone (nothing to link), so arch-independent.
file(WRITE "${_pelkd_staging}/pelk-time.pc" "includedir=${_pelkd_include_dest}

Name: pelk-time
Description: Reads the PELK time and its verdict from pelkd's shared segment (header only)
Version: ${_pelkd_version}
Cflags: -I\${includedir}
")
file(INSTALL DESTINATION "${_pelkd_data_dest}/pkgconfig" TYPE FILE FILES "${_pelkd_staging}/pelk-time.pc")

# Manual pages and the changelog are installed compressed at the highest level
# and without a time stamp in the header, as Debian's policy asks.
function(_pelkd_install_gzipped source destination name)
  execute_process(COMMAND gzip -9n -c "${source}" OUTPUT_FILE "${_pelkd_staging}/${name}.gz" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip of ${source} failed")
  endif()
  file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${_pelkd_staging}/${name}.gz")
endfunction()
# pelkd(8)'s ENVIRONMENT section comes from the settings table itself, as the
# built daemon lists it (pelkd --list-settings --describe): one source.
execute_process(COMMAND "${_pelkd_built_daemon}" --list-settings --describe
                OUTPUT_VARIABLE _pelkd_settings RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${_pelkd_built_daemon} --list-settings --describe failed")
endif()
string(REPLACE "\\" "\\e" _pelkd_settings "${_pelkd_settings}")
string(REPLACE "-" "\\-" _pelkd_settings "${_pelkd_settings}")
string(REGEX REPLACE "([^\t\n]*)\t([^\t\n]*)\t([^\t\n]*)\t([^\n]*)\n"
       ".TP\n.B \\1\n\\4\nDefault: \\2.\nAccepted: \\3.\n" _pelkd_environment "${_pelkd_settings}")
string(REPLACE "Default: ." "No default." _pelkd_environment "${_pelkd_environment}")
# A default derived from another setting is given in the meaning itself.
string(REGEX REPLACE "(Default [^\n]*)\nNo default\\." "\\1" _pelkd_environment "${_pelkd_environment}")
file(READ "${_pelkd_templates}/man/man8/pelkd.8" _pelkd_text)
string(REPLACE ".\\\" @PELKD_ENVIRONMENT@\n" "${_pelkd_environment}" _pelkd_text "${_pelkd_text}")
file(WRITE "${_pelkd_staging}/pelkd.8" "${_pelkd_text}")
_pelkd_install_gzipped("${_pelkd_staging}/pelkd.8" "${_pelkd_man_dest}/man8" pelkd.8)
_pelkd_install_gzipped("${_pelkd_templates}/man/man8/pelkd-launch.8" "${_pelkd_man_dest}/man8" pelkd-launch.8)
_pelkd_install_gzipped("${_pelkd_templates}/man/man8/pelkd-fetch.8" "${_pelkd_man_dest}/man8" pelkd-fetch.8)
_pelkd_install_gzipped("${_pelkd_templates}/man/man1/pelkd-time.1" "${_pelkd_man_dest}/man1" pelkd-time.1)
_pelkd_install_gzipped("${_pelkd_templates}/man/man3/pelk_time.h.3" "${_pelkd_man_dest}/man3" pelk_time.h.3)
_pelkd_install_gzipped("${_pelkd_templates}/man/man5/pelkd.env.5" "${_pelkd_man_dest}/man5" pelkd.env.5)
_pelkd_install_gzipped("${_pelkd_templates}/debian/changelog" "${_pelkd_doc_dest}" changelog)
file(INSTALL DESTINATION "${_pelkd_doc_dest}" TYPE FILE FILES "${_pelkd_templates}/debian/copyright")

# The launch script execs the installed binary.
file(READ "${_pelkd_templates}/pelkd-launch" _pelkd_text)
string(REPLACE "@PELKD_INSTALLED_BIN@" "${_pelkd_bin_dest}/pelkd" _pelkd_text "${_pelkd_text}")
file(WRITE "${_pelkd_staging}/pelkd-launch" "${_pelkd_text}")
file(INSTALL DESTINATION "${_pelkd_sbin_dest}" TYPE PROGRAM FILES "${_pelkd_staging}/pelkd-launch")

# The unit starts the installed launch script.
file(READ "${_pelkd_templates}/pelkd.service" _pelkd_text)
string(REPLACE "@PELKD_LAUNCH_SCRIPT@" "${_pelkd_sbin_dest}/pelkd-launch" _pelkd_text "${_pelkd_text}")
string(REPLACE "@PELKD_DOC_DIR@" "${_pelkd_doc_dest}" _pelkd_text "${_pelkd_text}")
file(WRITE "${_pelkd_staging}/pelkd.service" "${_pelkd_text}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE FILES "${_pelkd_staging}/pelkd.service")

# The unit that waits for a safe time runs the same script.
file(READ "${_pelkd_templates}/pelkd-wait-safe.service" _pelkd_text)
string(REPLACE "@PELKD_LAUNCH_SCRIPT@" "${_pelkd_sbin_dest}/pelkd-launch" _pelkd_text "${_pelkd_text}")
file(WRITE "${_pelkd_staging}/pelkd-wait-safe.service" "${_pelkd_text}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${_pelkd_staging}/pelkd-wait-safe.service")

# A system install also leaves the example next to the file it documents.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  file(INSTALL DESTINATION "/etc/pelk" TYPE FILE FILES "${_pelkd_templates}/daemon.env.example")
endif()
]])

set(CPACK_PACKAGE_NAME pelkd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "pelkd")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Local PELK time daemon serving a time contract to applications")
# Extended description lines stay under 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
    "pelkd polls an upstream PELK time API over HTTPS, keeps a clock model that
holds over outages, and serves the time and a time contract to local
applications over HTTP on 127.0.0.1:9095, as a hardened systemd service.
It ships a unit that waits until the time is safe to consume, bash
completion, JSON schemas of the replies, Prometheus alert rules, client
examples, and readers of its shared segment for C (pelk_time.h, pkg-config
pelk-time) and Python (the pelkd_time module).")
# The completion is picked up when bash-completion is installed; the segment's
# Python module serves applications written for python3.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion, python3:any")
set(CPACK_PACKAGE_CONTACT "pelkd maintainers <maintainers@pelkd.invalid>")
if(NOT CPACK_DEBIAN_PACKAGE_MAINTAINER)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The install code above resolves paths from CMAKE_INSTALL_PREFIX, which must
# be the package's /usr with the staging directory given as DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libcurl4, libnettle8, libseccomp2, libssl3")
# The example under /etc is the package's only file there; dpkg keeps an
# operator's edits to it across upgrades.
file(WRITE ${CMAKE_BINARY_DIR}/packaging/conffiles "/etc/pelk/daemon.env.example\n")
# The maintainer scripts reload the service manager, enable and start the unit on
# install, stop it on removal and remove the state directory on purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/packaging/conffiles
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
