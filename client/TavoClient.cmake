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
# The build runs lupdate on a copy in the build folder, so building never rewrites
# the tracked file; `cmake --build build --target update_translations` brings new
# texts into the source file for translating.
set(TAVO_TS_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/translations/en.ts)
set(TAVO_TS_FILES ${CMAKE_CURRENT_BINARY_DIR}/translations/en.ts)
configure_file(${TAVO_TS_SOURCE} ${TAVO_TS_FILES} COPYONLY)
set_source_files_properties(${TAVO_TS_FILES} PROPERTIES OUTPUT_LOCATION ${TAVO_TRANSLATIONS_DIR})
file(GLOB_RECURSE TAVO_TRANSLATED_SOURCES CONFIGURE_DEPENDS
     ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
set(TAVO_LUPDATE_OPTIONS -locations none -no-ui-lines -no-obsolete -target-language en)
qt5_create_translation(TAVO_QM_FILES ${TAVO_TRANSLATED_SOURCES} ${TAVO_TS_FILES}
                       OPTIONS ${TAVO_LUPDATE_OPTIONS})
add_custom_target(tavo_translations ALL DEPENDS ${TAVO_QM_FILES})
add_custom_target(update_translations
                  COMMAND Qt5::lupdate ${TAVO_LUPDATE_OPTIONS} ${CMAKE_CURRENT_SOURCE_DIR} -ts ${TAVO_TS_SOURCE}
                  COMMENT "Collecting the program's texts into translations/en.ts")

if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/MainWindow.cpp)
  return()
endif()
# The main window calls createConductor, the one function of the control
# library it imports, and leaves the definition to whoever links it: the
# program links the control library, the main window's tests a recording
# facade (tests/app/FakeFactory.cpp).
add_library(tavo_client_app STATIC ${CMAKE_CURRENT_SOURCE_DIR}/MainWindow.cpp ${CMAKE_CURRENT_SOURCE_DIR}/MainWindow.h)
target_link_libraries(tavo_client_app PUBLIC tavo_client_ui)

if(TARGET Conductor)
  add_executable(TavoClient ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
  target_link_libraries(TavoClient PRIVATE tavo_client_app Conductor)
  add_dependencies(TavoClient tavo_translations)
endif()
