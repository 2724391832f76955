# The board library as a ZIP for the Arduino IDE's "Add .ZIP Library" (cmake --build build --target
# arduino_library). Its version is the one in its library.properties. It has no public address
# yet: CLOCK_COMPANION_URL, once there is one, goes into the ZIP's library.properties as url.
set(arduino_library_dir ${PROJECT_SOURCE_DIR}/board/ClockCompanion)
file(STRINGS ${arduino_library_dir}/library.properties arduino_library_version REGEX "^version=")
string(REPLACE "version=" "" arduino_library_version "${arduino_library_version}")
set(CLOCK_COMPANION_URL "" CACHE STRING "The board library's web page, for the url of its library.properties")
set(arduino_library_zip ${PROJECT_BINARY_DIR}/ClockCompanion-${arduino_library_version}.zip)
set(arduino_library_stage ${PROJECT_BINARY_DIR}/arduino_library)
file(MAKE_DIRECTORY ${arduino_library_stage})
file(GLOB_RECURSE arduino_library_files ${arduino_library_dir}/*)
add_custom_command(OUTPUT ${arduino_library_zip}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${arduino_library_stage}/ClockCompanion ${arduino_library_zip}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${arduino_library_dir} ${arduino_library_stage}/ClockCompanion
  COMMAND ${CMAKE_COMMAND} -DPROPERTIES=${arduino_library_stage}/ClockCompanion/library.properties
          -DURL=${CLOCK_COMPANION_URL} -P ${PROJECT_SOURCE_DIR}/packaging/library-url.cmake
  COMMAND ${CMAKE_COMMAND} -E tar cf ${arduino_library_zip} --format=zip ClockCompanion
  WORKING_DIRECTORY ${arduino_library_stage}
  DEPENDS ${arduino_library_files} ${PROJECT_SOURCE_DIR}/packaging/library-url.cmake
  VERBATIM)
add_custom_target(arduino_library DEPENDS ${arduino_library_zip})
