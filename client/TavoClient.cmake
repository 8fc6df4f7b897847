# TavoClient: the program, the Linux platform layer's libraries (D-Bus for the
# session lock, Boost.Stacktrace for the crash dump) and the translations.
# Included from client/CMakeLists.txt once tavo_client_ui exists.
find_package(Qt5 5.15 REQUIRED COMPONENTS DBus LinguistTools)
find_package(Boost REQUIRED)
target_link_libraries(tavo_client_ui PUBLIC Qt5::DBus PRIVATE Boost::headers)

# English for English systems: lupdate collects every translatable text of the
# program into translations/en.ts (without source locations, so the file only
# changes when a text does), lrelease turns it into en.qm beside the program.
set(TAVO_TRANSLATIONS_DIR ${PROJECT_BINARY_DIR}/share/TavoClient/translations)
set(TAVO_TS_FILES ${CMAKE_CURRENT_SOURCE_DIR}/translations/en.ts)
set_source_files_properties(${TAVO_TS_FILES} PROPERTIES OUTPUT_LOCATION ${TAVO_TRANSLATIONS_DIR})
file(GLOB_RECURSE TAVO_TRANSLATED_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
qt5_create_translation(TAVO_QM_FILES ${TAVO_TRANSLATED_SOURCES} ${TAVO_TS_FILES}
                       OPTIONS -locations none -no-ui-lines -target-language en)
add_custom_target(tavo_translations ALL DEPENDS ${TAVO_QM_FILES})

# The program links the control library, which only the real build has; tests
# link the main window with a recording facade instead.
if(TARGET Conductor AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/MainWindow.cpp)
  add_executable(TavoClient ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  target_link_libraries(TavoClient PRIVATE tavo_client_ui Conductor)
  add_dependencies(TavoClient tavo_translations)
endif()
