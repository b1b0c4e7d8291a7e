# Install layout (cmake --install BUILD --prefix /usr) and the Debian package
# built from it (cpack -G DEB in the build tree).
#
#   /usr/sbin/OrbisClientTunService
#   /usr/bin/orbis-tunctl                        the admin tool
#   /etc/orbisclient/service.ini                 the admin's settings (a conffile)
#   /lib/systemd/system/orbisclient-tunservice.service
#   /usr/share/doc/orbisclient-tunservice/       README, copyright, changelog
#
# At run time the service writes only /var/log/orbisclient (its log), /run/orbisclient
# (crash-recovery state) and its socket in /tmp.

set(ORBIS_PACKAGE_NAME orbisclient-tunservice)
set(ORBIS_PACKAGE_VERSION ${PROJECT_VERSION})
set(ORBIS_PACKAGE_MAINTAINER "OrbisClient developers <tunservice@orbisclient.example>")
set(ORBIS_PACKAGE_DOC_DIR share/doc/${ORBIS_PACKAGE_NAME})
set(ORBIS_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS OrbisClientTunService RUNTIME DESTINATION sbin)
install(TARGETS orbis-tunctl RUNTIME DESTINATION bin)
install(FILES ${ORBIS_PACKAGING_DIR}/service.ini DESTINATION /etc/orbisclient)
install(FILES ${ORBIS_PACKAGING_DIR}/${ORBIS_PACKAGE_NAME}.service DESTINATION /lib/systemd/system)

configure_file(${ORBIS_PACKAGING_DIR}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
                   COMMAND gzip -9nf -k ${CMAKE_BINARY_DIR}/packaging/changelog
                   DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog)
add_custom_target(package_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${ORBIS_PACKAGING_DIR}/copyright
              ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${ORBIS_PACKAGE_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ORBIS_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${ORBIS_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT ${ORBIS_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tunnel service of the OrbisClient VPN client")
set(CPACK_PACKAGE_DESCRIPTION "The privileged service a VPN client asks, over a local socket, to open a
TUN interface, set its address and routes, hand its DNS servers to the
system resolver (NetworkManager or resolvconf) and relay the tunnel's IP
packets. It removes everything it configured when the client leaves.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORBIS_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS iproute2)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "network-manager | resolvconf | openresolv")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${ORBIS_PACKAGING_DIR}/debian/conffiles ${ORBIS_PACKAGING_DIR}/debian/postinst
    ${ORBIS_PACKAGING_DIR}/debian/prerm ${ORBIS_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
