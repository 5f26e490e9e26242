# Desktop integration and the Debian package.
#
# The package depends on the distribution's Qt 6 and QtKeychain instead of bundling them (dpkg-shlibdeps
# works out the libraries from the binary). It ships its own engine, restic 0.18.0 (a static program
# that needs only the C library), since the distribution's restic may be an older one.

include(GNUInstallDirs)

install(FILES ${CMAKE_SOURCE_DIR}/packaging/stowvane.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_SOURCE_DIR}/resources/img/logo.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME stowvane.png)

set(CPACK_PACKAGE_NAME stowvane)
set(CPACK_PACKAGE_VENDOR "Stowvane")
set(CPACK_PACKAGE_CONTACT "Stowvane <support@stowvane.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Stowvane online backup client")
set(CPACK_PACKAGE_DESCRIPTION "Backs this computer up to the Stowvane online service every hour and restores files from any of the account's computers.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY stowvane)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager")
include(CPack)
