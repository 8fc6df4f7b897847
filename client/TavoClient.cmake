# TavoClient: start-up, the Linux platform layer, the main window, translations
# and packaging. Included from client/CMakeLists.txt.
find_package(Qt5 REQUIRED COMPONENTS Core Gui Widgets Network DBus LinguistTools)
find_package(Boost REQUIRED)
set(CMAKE_AUTOMOC ON)

# Start-up pieces that Linux needs in place of the Windows calls: the
# single-instance guard, the crash dump, session lock and display change.
add_library(tavo_client_platform STATIC
  ${CMAKE_CURRENT_LIST_DIR}/platform/CrashHandler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/SingleInstance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform/WinEventFilter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Translation.cpp)
target_include_directories(tavo_client_platform PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(tavo_client_platform PUBLIC Qt5::Widgets Qt5::Network Qt5::DBus PRIVATE Boost::headers)
