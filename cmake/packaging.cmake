# Installation layout and the Debian package (cpack -G DEB).
#
# Configured with -DCMAKE_INSTALL_PREFIX=/usr this is Debian's layout: the
# binary in /usr/bin, the configuration in /etc/tarvix-iot-core (the service's
# working directory) and the unit in /lib/systemd/system. Any other prefix
# keeps everything below it, so a test install never touches the system.
include(GNUInstallDirs)

set(TARVIX_PACKAGE tarvix-iot-core)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(TARVIX_UNIT_DIR /lib/systemd/system)
else()
  set(TARVIX_UNIT_DIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(TARVIX_CONFIG_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/${TARVIX_PACKAGE})
set(TARVIX_BINARY_PATH ${CMAKE_INSTALL_FULL_BINDIR}/${TARVIX_PACKAGE})
set(TARVIX_DOC_DIR ${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/${TARVIX_PACKAGE})
# --help names it.
target_compile_definitions(tarvix_server PRIVATE TARVIX_DOC_DIR="${TARVIX_DOC_DIR}")

set(packaging ${CMAKE_SOURCE_DIR}/packaging)
set(generated ${CMAKE_BINARY_DIR}/packaging)
configure_file(${packaging}/tarvix-iot-core.service.in ${generated}/tarvix-iot-core.service @ONLY)
foreach(script postinst prerm postrm conffiles)
  configure_file(${packaging}/debian/${script} ${generated}/debian/${script} @ONLY)
endforeach()

install(TARGETS tarvix-iot-core RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/db/schema.sql ${CMAKE_SOURCE_DIR}/db/upgrade.sql
        DESTINATION ${CMAKE_INSTALL_DATADIR}/${TARVIX_PACKAGE})
install(FILES ${generated}/tarvix-iot-core.service DESTINATION ${TARVIX_UNIT_DIR})
# Both may hold secrets: readable by root (and, once the postinst has run,
# the tarvix-iot group) only.
install(FILES ${packaging}/config.toml DESTINATION ${TARVIX_CONFIG_DIR}
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${packaging}/env.example DESTINATION ${TARVIX_CONFIG_DIR} RENAME .env
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/openapi.yaml
              ${CMAKE_SOURCE_DIR}/docs/scaleout.md
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${TARVIX_PACKAGE} OPTIONAL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TARVIX_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tarvix-iot core developers <dev@tarvix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "IoT device registry with a JSON API and an MQTT bridge")
set(CPACK_PACKAGE_DESCRIPTION
    "A back-end server that keeps a registry of devices in MariaDB or MySQL and offers \
it over JSON-over-HTTP behind HS256 bearer tokens. It connects to an MQTT broker, \
announces its start, logs inbound messages and publishes pings. Runs as the \
tarvix-iot-core systemd service.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries come from dpkg-shlibdeps; adduser and dpkg-statoverride
# are for the maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "default-mysql-server | virtual-mysql-server, mosquitto")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${generated}/debian/postinst ${generated}/debian/prerm ${generated}/debian/postrm
    ${generated}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# A package built under another prefix would put its files outside Debian's
# layout.
set(CPACK_PROJECT_CONFIG_FILE ${generated}/cpack_options.cmake)
file(WRITE ${generated}/cpack_options.cmake
     "if(CPACK_GENERATOR STREQUAL \"DEB\" AND NOT \"${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/usr\")\n"
     "  message(FATAL_ERROR \"configure with -DCMAKE_INSTALL_PREFIX=/usr to build the Debian package\")\n"
     "endif()\n")
include(CPack)
