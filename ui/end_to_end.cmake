# The whole application on a virtual display, driven through WebKit's
# WebDriver (skipped where xvfb-run, dbus-run-session or WebKitWebDriver is
# missing); a GTK module of the test's own answers the window's file panels.
# It runs alone, as its timings and its virtual display are its own. The
# screenshots land in screenshots/end-to-end.
if(TARGET sorvat_shell AND TARGET sorvat_page_host)
  find_package(PkgConfig QUIET)
  pkg_check_modules(SORVAT_TEST_GTK IMPORTED_TARGET gtk+-3.0)
  add_library(sorvat_dialog_answers MODULE tests/window/dialog_answers.cpp)
  target_link_libraries(sorvat_dialog_answers PRIVATE PkgConfig::SORVAT_TEST_GTK)
  # GTK_MODULES reaches WebKit's own processes too, which are not built with
  # a sanitizer and refuse a library that brings one in: the module never does.
  target_compile_options(sorvat_dialog_answers PRIVATE -fno-sanitize=all)
  target_link_options(sorvat_dialog_answers PRIVATE -fno-sanitize=all)
  add_test(NAME window_end_to_end
    COMMAND ${SORVAT_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/end_to_end.mjs
            $<TARGET_FILE_DIR:sorvat> ${CMAKE_CURRENT_BINARY_DIR}/screenshots/end-to-end
            $<TARGET_FILE:sorvat_dialog_answers>)
  set_tests_properties(window_end_to_end PROPERTIES LABELS window SKIP_RETURN_CODE 77 TIMEOUT 180
    RUN_SERIAL TRUE)
endif()

# Many files at once, chosen in the Open panel and handed over by a second
# start, with reloads and restarts in between: the window must never end.
# The rounds can be raised for a longer run (ROUNDS after the module).
if(TARGET sorvat_dialog_answers)
  add_test(NAME window_many_files
    COMMAND ${SORVAT_NODE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/window/many_files.mjs
            $<TARGET_FILE_DIR:sorvat> ${CMAKE_CURRENT_BINARY_DIR}/screenshots/many-files
            $<TARGET_FILE:sorvat_dialog_answers>)
  set_tests_properties(window_many_files PROPERTIES LABELS window SKIP_RETURN_CODE 77 TIMEOUT 300
    RUN_SERIAL TRUE)
endif()
