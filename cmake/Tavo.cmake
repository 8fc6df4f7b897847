# Test helpers shared by every module's tests.
#
# tavo_add_gtest(NAME SOURCES... [LIBS ...] [LABELS ...] [WRAPPER cmd...])
#   One GoogleTest executable, registered as one CTest test (gtest runs its cases;
#   --output-on-failure shows which failed). LABELS: "lib" marks library tests that
#   the sanitizer build runs too; "sound" (added by itself for tests under
#   tests/tools/with-pulse) marks tests that scripts/test runs again with the other
#   sound server. WRAPPER runs the test under a helper such as tests/tools/with-x
#   (an own Xvfb) or tests/tools/with-pulse.
find_package(GTest REQUIRED)

function(tavo_add_gtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;WRAPPER" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock ${T_LIBS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_WRAPPER MATCHES "with-pulse")
    list(APPEND T_LABELS sound)
  endif()
  add_test(NAME ${name} COMMAND ${T_WRAPPER} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

set(TAVO_WITH_X ${PROJECT_SOURCE_DIR}/tests/tools/with-x)
set(TAVO_WITH_PULSE ${PROJECT_SOURCE_DIR}/tests/tools/with-pulse)
set(TAVO_IN_NETNS ${PROJECT_SOURCE_DIR}/tests/tools/in-netns)
# A Wayland desktop of the test's own (headless compositor, PipeWire, portal);
# TAVO_HAVE_WAYLAND_DESKTOP is false where its programs are missing.
set(TAVO_WITH_WAYLAND ${PROJECT_SOURCE_DIR}/tests/tools/with-wayland)
find_program(TAVO_MUTTER mutter)
find_program(TAVO_PIPEWIRE pipewire)
find_program(TAVO_WIREPLUMBER wireplumber)
if(TAVO_MUTTER AND TAVO_PIPEWIRE AND TAVO_WIREPLUMBER AND EXISTS /usr/libexec/xdg-desktop-portal)
  set(TAVO_HAVE_WAYLAND_DESKTOP TRUE)
else()
  set(TAVO_HAVE_WAYLAND_DESKTOP FALSE)
  message(STATUS "No Wayland test desktop (mutter, pipewire, wireplumber, xdg-desktop-portal): its tests are left out")
endif()

# Adds every child folder of the current folder that has a CMakeLists.txt, in name
# order, so that modules can be added without touching their parent.
macro(tavo_add_child_dirs)
  file(GLOB _tavo_children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _tavo_children)
  foreach(_tavo_child ${_tavo_children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_tavo_child}/CMakeLists.txt)
      add_subdirectory(${_tavo_child})
    endif()
  endforeach()
endmacro()

# tavo_add_qtest(NAME SOURCES... [LIBS ...] [WRAPPER cmd...])
#   One Qt Test executable (one per class under test), registered as one CTest test.
#   It runs on the offscreen platform unless a WRAPPER such as tests/tools/with-x gives
#   it a real X server. Callers find Qt5 Test first.
function(tavo_add_qtest name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;WRAPPER" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES AUTOMOC ON)
  target_link_libraries(${name} PRIVATE Qt5::Test ${T_LIBS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${T_WRAPPER} $<TARGET_FILE:${name}>)
  set(_env "QT_QPA_PLATFORM=offscreen")
  if(T_WRAPPER)
    set(_env "QT_QPA_PLATFORM=xcb")
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${_env}")
endfunction()
