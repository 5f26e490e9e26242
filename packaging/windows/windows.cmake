# The Windows install tree and its installer.
#
# stowvane.exe with the DLLs it loads beside it, Qt's plugins in their folders, and the shipped files
# in resources/. There is no windeployqt here, so the lists are written out; the Windows tests check
# them: every DLL that a shipped program or plugin imports is shipped or is part of Windows.

# The Qt of the toolchain: its packages lie in <qt>/lib/cmake/Qt6.
get_filename_component(STOWVANE_WINDOWS_QT "${Qt6_DIR}/../../.." ABSOLUTE)
set(qt_libraries Core Gui Widgets Network)
foreach(library IN LISTS qt_libraries)
    install(FILES ${STOWVANE_WINDOWS_QT}/bin/Qt6${library}.dll DESTINATION .)
endforeach()
install(FILES ${STOWVANE_WINDOWS_QT}/plugins/platforms/qwindows.dll DESTINATION platforms)
install(FILES ${STOWVANE_WINDOWS_QT}/plugins/styles/qwindowsvistastyle.dll DESTINATION styles)
install(FILES ${STOWVANE_WINDOWS_QT}/plugins/tls/qschannelbackend.dll
              ${STOWVANE_WINDOWS_QT}/plugins/tls/qcertonlybackend.dll DESTINATION tls)
install(FILES ${STOWVANE_WINDOWS_QT}/plugins/imageformats/qgif.dll
              ${STOWVANE_WINDOWS_QT}/plugins/imageformats/qico.dll
              ${STOWVANE_WINDOWS_QT}/plugins/imageformats/qjpeg.dll DESTINATION imageformats)

# QtKeychain, built for Windows by scripts/build-windows.
get_target_property(keychain_dll Qt6Keychain::Qt6Keychain IMPORTED_LOCATION_RELEASE)
install(FILES ${keychain_dll} DESTINATION .)

# The MinGW-w64 runtime (posix threads).
set(STOWVANE_MINGW_RUNTIME
    /usr/lib/gcc/x86_64-w64-mingw32/12-posix/libstdc++-6.dll
    /usr/lib/gcc/x86_64-w64-mingw32/12-posix/libgcc_s_seh-1.dll
    /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll
    CACHE STRING "The MinGW-w64 runtime DLLs shipped beside the program")
install(FILES ${STOWVANE_MINGW_RUNTIME} DESTINATION .)
