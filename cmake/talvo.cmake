# talvo_module(NAME SOURCES ... [LIBS ...]): a static library `talvo_NAME`
# with src/ on its include path, so headers are included as "NAME/file.h".
function(talvo_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(talvo_${name} STATIC ${M_SOURCES})
  target_include_directories(talvo_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(talvo_${name} PUBLIC ${M_LIBS} PRIVATE ${M_PRIVATE_LIBS})
endfunction()

# talvo_test(NAME SOURCES ... [LIBS ...] [TIMEOUT s]): one GoogleTest executable,
# registered with CTest (run under the emulator in the Windows configuration).
function(talvo_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  # A wait for the WebRTC signalling thread that breaks the thread rule
  # (base/thread_rules.h) ends the test, and every program it starts, at once.
  set_tests_properties(${name} PROPERTIES ENVIRONMENT_MODIFICATION "TALVO_THREAD_RULES=set:fatal")
  if(TALVO_WINDOWS)
    # One X server and one Wine server for every test of the run.
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_session)
  endif()
endfunction()

# talvo_desktop_tests(NAME...): Windows tests that use the Wine desktop (its
# windows, pointer, keyboard focus or clipboard) each get an X server, a Wine
# server and a desktop of their own, so that nothing a test before them left
# on the shared desktop reaches them; they also run alone, since a loaded
# machine makes their timing fail.
function(talvo_desktop_tests)
  if(TALVO_WINDOWS)
    set_tests_properties(${ARGN} PROPERTIES RUN_SERIAL TRUE ENVIRONMENT TALVO_WINE_PRIVATE=1)
  endif()
endfunction()

# talvo_wine_session(): the CTest fixture that starts the X server and the
# Wine server shared by the Windows tests, and stops them after the last one.
function(talvo_wine_session)
  add_test(NAME wine_session_start COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --session-start ${CMAKE_BINARY_DIR})
  add_test(NAME wine_session_stop COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --session-stop ${CMAKE_BINARY_DIR})
  set_tests_properties(wine_session_start PROPERTIES FIXTURES_SETUP wine_session TIMEOUT 300)
  set_tests_properties(wine_session_stop PROPERTIES FIXTURES_CLEANUP wine_session TIMEOUT 60)
endfunction()
