# Installation and the Debian packages, one per service, made by CPack (scripts/package.sh).
#
# `cmake --install` puts each program in bin/, its unit in lib/systemd/system/ and the README with
# an example configuration in share/doc/<service>/ (components velmora and quistel). The packages
# add what only an installed system has: the unit under /lib/systemd/system, the configuration
# /etc/<service>/config.yaml (a conffile) and the maintainer scripts of packaging/debian, which
# create the service user and /var/lib/<service>.
include(GNUInstallDirs)

set(PACKAGED_SERVICES velmora quistel)

# The installed configuration: the example with debug mode off, since debug mode admits every
# caller address.
file(READ ${CMAKE_SOURCE_DIR}/scripts/config.example.yaml example_config)
string(REGEX REPLACE "\n  debug: true\n" "\n  debug: false\n" installed_config "${example_config}")
if(installed_config STREQUAL example_config)
  message(FATAL_ERROR "scripts/config.example.yaml: no `  debug: true` line to turn off for the packages")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/packaging/config.yaml "${installed_config}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/config.example.yaml)

# Man pages, compressed as Debian keeps them; made when configuring, so that any configured build
# directory can be packed (scripts/package.sh builds only the programs).
foreach(svc IN LISTS PACKAGED_SERVICES)
  execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/man/${svc}.8
                  OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/${svc}.8.gz COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/man/${svc}.8)
endforeach()

foreach(svc IN LISTS PACKAGED_SERVICES)
  set(doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${svc})
  install(TARGETS ${svc} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${svc})
  install(FILES README.md scripts/config.example.yaml docs/configuration.md DESTINATION ${doc} COMPONENT ${svc})
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${svc}.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT ${svc})
  # Prometheus alert rules for both services, in each package (same file, one per package path).
  install(FILES packaging/prometheus/velmora-quistel.rules.yml
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/${svc} COMPONENT ${svc})
  # A plain installation: the unit under the prefix.
  install(FILES packaging/${svc}.service DESTINATION lib/systemd/system COMPONENT ${svc}-unit)
  # Packages only (never part of a plain `cmake --install`): absolute paths of the system.
  install(FILES packaging/${svc}.service DESTINATION /lib/systemd/system
          COMPONENT ${svc}-system EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/config.yaml DESTINATION /etc/${svc}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ COMPONENT ${svc}-system EXCLUDE_FROM_ALL)

  set(SERVICE ${svc})
  foreach(script postinst prerm postrm conffiles)
    configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/${script}.in
                   ${CMAKE_BINARY_DIR}/packaging/${svc}/${script} @ONLY)
  endforeach()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora-quistel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "back-office services")
set(CPACK_PACKAGE_CONTACT "back-office services <root@localhost>")
# Absolute destinations (/etc, /lib) staged under the package root.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_COMPONENTS_ALL velmora velmora-system quistel quistel-system)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # <name>_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)   # Depends from the shared libraries the programs use
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Smallest files; scripts/package.sh passes another choice on to cpack (the test takes gzip,
# several times quicker on binaries with line tables).
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(velmora_summary "admin web API of the back-office services")
set(quistel_summary "SQL executor of the back-office services, fed by RabbitMQ")
foreach(svc IN LISTS PACKAGED_SERVICES)
  string(TOUPPER ${svc} SVC)
  set(CPACK_DEBIAN_${SVC}_PACKAGE_NAME ${svc})
  set(CPACK_DEBIAN_${SVC}_PACKAGE_SECTION net)
  # useradd for the maintainer scripts; libcurl is loaded at run time, so shlibdeps cannot see it.
  set(CPACK_DEBIAN_${SVC}_PACKAGE_DEPENDS "passwd, libcurl4")
  set(CPACK_DEBIAN_${SVC}_PACKAGE_CONTROL_EXTRA
      ${CMAKE_BINARY_DIR}/packaging/${svc}/postinst
      ${CMAKE_BINARY_DIR}/packaging/${svc}/prerm
      ${CMAKE_BINARY_DIR}/packaging/${svc}/postrm
      ${CMAKE_BINARY_DIR}/packaging/${svc}/conffiles)
  set(CPACK_DEBIAN_${SVC}_DESCRIPTION "${svc} - ${${svc}_summary}\nRuns as a systemd service (${svc}.service) under its own user from /var/lib/${svc},\nconfigured by /etc/${svc}/config.yaml.")
endforeach()

include(CPack)
foreach(svc IN LISTS PACKAGED_SERVICES)
  cpack_add_component_group(${svc})
  cpack_add_component(${svc} GROUP ${svc})
  cpack_add_component(${svc}-system GROUP ${svc})
endforeach()
