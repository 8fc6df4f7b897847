# Installation and the Debian package: `cmake --install build --prefix DIR`,
# `(cd build && cpack -G DEB)`. Included last, once every target exists.
#
#   bin/            TavoClient, its launcher tavo-client, tavo-box, tavo
#   lib/tavo/       the project's shared libraries (found through RPATH)
#   share/TavoClient/  default TavoClient.ini and log.properties, translations
#   share/applications, share/icons   the desktop menu entry and its icon
include(GNUInstallDirs)

set(TAVO_LIB_DIR lib/tavo)
set(TAVO_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/TavoClient)

foreach(lib Conductor MediaPump Nimlog HwEncoder)
  if(TARGET ${lib})
    # Each library finds its neighbours in its own folder.
    set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${lib} LIBRARY DESTINATION ${TAVO_LIB_DIR} COMPONENT runtime)
  endif()
endforeach()
foreach(program TavoClient tavo-box tavo)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  endif()
endforeach()
if(TARGET TavoClient)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/data/tavo-client DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/data/tavo-client.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/client/resources/icon/tray.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME tavo-client.svg COMPONENT runtime)
  install(DIRECTORY ${PROJECT_BINARY_DIR}/share/TavoClient/translations
          DESTINATION ${TAVO_SHARE_DIR} COMPONENT runtime FILES_MATCHING PATTERN "*.qm")
endif()
foreach(file TavoClient.ini log.properties)
  if(EXISTS ${PROJECT_SOURCE_DIR}/data/${file})
    install(FILES ${PROJECT_SOURCE_DIR}/data/${file} DESTINATION ${TAVO_SHARE_DIR} COMPONENT runtime)
  endif()
endforeach()

set(CPACK_PACKAGE_NAME tavo-client)
set(CPACK_PACKAGE_VENDOR "TavoClient developers")
set(CPACK_PACKAGE_CONTACT "TavoClient developers <tavo-client@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Mirrors the screen and sound to Tavo presentation boxes")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Libraries are found by dpkg-shlibdeps; what is loaded at run time by name
# (GStreamer elements, the X11 platform plug-in) is listed by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-plugins-ugly, gstreamer1.0-libav, gstreamer1.0-x, gstreamer1.0-pulseaudio")
# Qt's own texts (message box buttons) in the user's language.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qttranslations5-l10n")
include(CPack)
