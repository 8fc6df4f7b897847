# Installation and the Debian packages: `cmake --install build --prefix DIR`,
# `(cd build && cpack -G DEB)`. Included last, once every target exists.
#
# Three packages, so that a meeting-room machine takes the box without the sender,
# a laptop the other way round, and neither needs the media SDK of the hardware
# encoder plug-in (tavo-client recommends it). Every install rule names one of
# these components:
#   client     tavo-client     the desktop program, its launcher, the command-line
#                              client, the libraries they share
#   box        tavo-box        the software presentation box (no library of ours)
#   hwencoder  tavo-hwencoder  the hardware H.264 encoder plug-in, with the media
#                              SDK's dispatcher (libmfx1, or libvpl2 where the
#                              release has that in its place) as its dependency
#
#   bin/                 tavo-client (the launcher), tavo, tavo-box
#   lib/tavo/            TavoClient (started by the launcher) and the shared
#                        libraries, found through RPATH
#   share/TavoClient/    default TavoClient.ini and log.properties, translations
#   share/applications, share/icons/hicolor, share/metainfo   menu entry, icons,
#                        AppStream description
#   share/doc/PACKAGE/   copyright, changelog.gz
#   share/man/man1, share/bash-completion, share/zsh   (cmake/Docs.cmake)
#
# Files added elsewhere (manual pages and shell completions: cmake/Docs.cmake;
# units) need nothing here but an install rule with the right COMPONENT;
# tavo_package_doc(COMPONENT FILES...) puts extra documents beside a package's
# copyright.
include(GNUInstallDirs)

set(TAVO_LIB_DIR lib/tavo)
set(TAVO_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/TavoClient)
set(TAVO_PACKAGE_client tavo-client)
set(TAVO_PACKAGE_box tavo-box)
set(TAVO_PACKAGE_hwencoder tavo-hwencoder)

# Libraries: each finds its neighbours in its own folder.
foreach(lib Conductor MediaPump Nimlog)
  set_target_properties(${lib} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${lib} LIBRARY DESTINATION ${TAVO_LIB_DIR} COMPONENT client)
endforeach()
# The plug-in links nothing of ours: no RPATH.
set_target_properties(HwEncoder PROPERTIES INSTALL_RPATH "")
install(TARGETS HwEncoder LIBRARY DESTINATION ${TAVO_LIB_DIR} COMPONENT hwencoder)
install(TARGETS tavo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
# The box stands alone: should it ever need a library of lib/tavo, the package
# test finds it missing.
set_target_properties(tavo-box PROPERTIES INSTALL_RPATH "")
install(TARGETS tavo-box RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT box)

function(tavo_package_doc component)
  install(FILES ${ARGN} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${TAVO_PACKAGE_${component}} COMPONENT ${component})
endfunction()

# Debian's changelog is installed compressed, the same bytes on every build.
set(TAVO_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/share/doc/changelog.gz)
add_custom_command(OUTPUT ${TAVO_CHANGELOG_GZ}
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/share/doc
                   COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/data/changelog > ${TAVO_CHANGELOG_GZ}
                   DEPENDS ${PROJECT_SOURCE_DIR}/data/changelog VERBATIM)
add_custom_target(tavo_changelog ALL DEPENDS ${TAVO_CHANGELOG_GZ})
foreach(component client box hwencoder)
  tavo_package_doc(${component} ${PROJECT_SOURCE_DIR}/data/copyright ${TAVO_CHANGELOG_GZ})
  # Warnings lintian gives that are the package's design, each with its reason.
  if(EXISTS ${PROJECT_SOURCE_DIR}/data/lintian/${TAVO_PACKAGE_${component}})
    install(FILES ${PROJECT_SOURCE_DIR}/data/lintian/${TAVO_PACKAGE_${component}}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides COMPONENT ${component})
  endif()
endforeach()

if(TARGET TavoClient)
  # Private: the one command for the desktop program is its launcher.
  set_target_properties(TavoClient PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS TavoClient RUNTIME DESTINATION ${TAVO_LIB_DIR} COMPONENT client)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/data/tavo-client DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
  install(FILES ${PROJECT_SOURCE_DIR}/data/tavo-client.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT client)
  # The developer's name as the release's AppStream reads it: <developer> since
  # AppStream 1.0 (Debian 13), which deprecates <developer_name>, the only form
  # older ones (Debian 12's 0.16) know.
  set(TAVO_METAINFO_DEVELOPER "<developer id=\"org.example\">\n    <name>TavoClient developers</name>\n  </developer>")
  find_program(APPSTREAMCLI appstreamcli)
  if(APPSTREAMCLI)
    execute_process(COMMAND ${APPSTREAMCLI} --version OUTPUT_VARIABLE appstream_version ERROR_QUIET)
    string(REGEX MATCH "[0-9]+\\.[0-9]+(\\.[0-9]+)?" appstream_version "${appstream_version}")
    if(appstream_version AND appstream_version VERSION_LESS 1.0)
      set(TAVO_METAINFO_DEVELOPER "<developer_name>TavoClient developers</developer_name>")
    endif()
  endif()
  set(metainfo ${PROJECT_BINARY_DIR}/share/metainfo/org.example.tavoclient.metainfo.xml)
  configure_file(${PROJECT_SOURCE_DIR}/data/org.example.tavoclient.metainfo.xml.in ${metainfo} @ONLY)
  install(FILES ${metainfo} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT client)
  set(icon ${PROJECT_SOURCE_DIR}/client/resources/icon/tray.svg)
  install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME tavo-client.svg COMPONENT client)
  # The menus' fixed sizes, drawn from the same picture.
  find_program(RSVG_CONVERT rsvg-convert REQUIRED)
  set(pngs)
  foreach(size 16 22 24 32 48 64 128 256)
    set(png ${PROJECT_BINARY_DIR}/share/icons/${size}/tavo-client.png)
    add_custom_command(OUTPUT ${png}
                       COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/share/icons/${size}
                       COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} ${icon} -o ${png}
                       DEPENDS ${icon} VERBATIM)
    list(APPEND pngs ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps COMPONENT client)
  endforeach()
  add_custom_target(tavo_icons ALL DEPENDS ${pngs})
  install(DIRECTORY ${PROJECT_BINARY_DIR}/share/TavoClient/translations
          DESTINATION ${TAVO_SHARE_DIR} COMPONENT client FILES_MATCHING PATTERN "*.qm")
endif()
foreach(file TavoClient.ini log.properties)
  install(FILES ${PROJECT_SOURCE_DIR}/data/${file} DESTINATION ${TAVO_SHARE_DIR} COMPONENT client)
endforeach()

set(CPACK_PACKAGE_NAME tavo-client)
set(CPACK_PACKAGE_VENDOR "TavoClient developers")
set(CPACK_PACKAGE_CONTACT "TavoClient developers <tavo-client@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client box hwencoder)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Stripped programs; their debug symbols go to PACKAGE-dbgsym (.ddeb), found by
# build-id.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/FixDbgsym.cmake)
# Libraries are found by dpkg-shlibdeps; what is loaded at run time by name
# (GStreamer elements, Qt's platform plug-ins, the sound server) is listed by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME tavo-client)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION "mirrors the screen and sound to Tavo presentation boxes
TavoClient shows this computer's screen, with the sound that plays, on the
big screen of a meeting room's Tavo presentation box over the local network.
It finds the boxes on the network by itself and remembers the ones used
before. Office, video and performance profiles suit text, films or fast
moving pictures.
.
This package holds the desktop program (started from the menu or with
tavo-client) and the command-line client tavo.")
# Capture, x264, Opus, RTP and the PulseAudio protocol are GStreamer elements.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-plugins-ugly, gstreamer1.0-libav, gstreamer1.0-x, gstreamer1.0-pulseaudio")
# A sound server for the sound; Qt's own texts (message box buttons) in the
# user's language; what a Wayland desktop needs to share its screen: the
# screen-cast portal with a desktop's backend, PipeWire and its GStreamer
# source, and Qt's Wayland platform; and the hardware encoder plug-in.
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS
    "pipewire-pulse | pulseaudio, qttranslations5-l10n, pipewire, gstreamer1.0-pipewire, xdg-desktop-portal, xdg-desktop-portal-gnome | xdg-desktop-portal-kde | xdg-desktop-portal-wlr, qtwayland5, tavo-hwencoder")

set(CPACK_DEBIAN_BOX_PACKAGE_NAME tavo-box)
set(CPACK_DEBIAN_BOX_DESCRIPTION "software Tavo presentation box
tavo-box receives what Tavo senders mirror to it and shows the picture in a
window or full screen, with the sound, as a meeting room's presentation box
does. It answers the senders' discovery on the local network.
.
It suits a meeting-room computer connected to a projector or a big screen,
and the testing of senders.")
set(CPACK_DEBIAN_BOX_PACKAGE_DEPENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-libav, gstreamer1.0-x, gstreamer1.0-gl, gstreamer1.0-pulseaudio")
set(CPACK_DEBIAN_BOX_PACKAGE_RECOMMENDS "pipewire-pulse | pulseaudio")

set(CPACK_DEBIAN_HWENCODER_PACKAGE_NAME tavo-hwencoder)
set(CPACK_DEBIAN_HWENCODER_DESCRIPTION "hardware H.264 encoder plug-in for Tavo senders
libHwEncoder.so encodes H.264 on Intel graphics hardware through the media
SDK's dispatcher, for a host program that speaks the WebRTC video encoder
interface. Without the graphics hardware it declines, and the host encodes
in software.
.
TavoClient recommends this package; it works without it.")
include(CPack)

# The box's systemd user unit. ExecStart names the program where this install
# puts it, so the prefix is taken when installing (/usr in the packages).
install(CODE "set(TAVO_BOX_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tavo-box\")
  configure_file(\"${PROJECT_SOURCE_DIR}/data/tavo-box.service.in\"
                 \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user/tavo-box.service\" @ONLY)
  message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user/tavo-box.service\")"
        COMPONENT box)
