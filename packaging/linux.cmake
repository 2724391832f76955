# What the Linux archive and the Debian package hold, from the install tree:
#   bin/clock_setting, share/man/man1/clock_setting.1.gz, lib/udev/rules.d/60-clock-setting.rules,
#   share/doc/clock-setting/{copyright,changelog.gz}
# The .deb (cpack -G DEB) installs under /usr; the .tar.gz unpacks anywhere.
set(debian_name clock-setting)  # a Debian package name takes no underscore
set(doc_dir share/doc/${debian_name})

install(TARGETS clock_setting RUNTIME DESTINATION bin)
install(FILES packaging/60-clock-setting.rules DESTINATION lib/udev/rules.d)
install(FILES packaging/copyright DESTINATION ${doc_dir})

# Debian wants the manual page and the changelog compressed, without a time stamp in the gzip header.
find_program(GZIP gzip REQUIRED)
foreach(source clock_setting.1 changelog)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${source}.gz
    COMMAND ${GZIP} -9nc ${PROJECT_SOURCE_DIR}/packaging/${source} > ${PROJECT_BINARY_DIR}/${source}.gz
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/${source})
endforeach()
add_custom_target(packaging_files ALL DEPENDS ${PROJECT_BINARY_DIR}/clock_setting.1.gz ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/clock_setting.1.gz DESTINATION share/man/man1)
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${doc_dir})

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(debian_architecture amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(debian_architecture arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(debian_architecture armhf)
else()
  set(debian_architecture ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CPACK_SYSTEM_NAME linux-${debian_architecture})
set(CPACK_GENERATOR TGZ DEB)

set(CPACK_DEBIAN_PACKAGE_NAME ${debian_name})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${debian_architecture})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Below the summary line (CPACK_PACKAGE_DESCRIPTION_SUMMARY), which cpack puts first.
set(CPACK_PACKAGE_DESCRIPTION "clock_setting finds a microcontroller board of the Arduino family on one of
the serial ports, sets the board's clock from the PC's local time, and then
shows the text lines that the board sends, each behind the time it arrived,
until the board sends STOP or the user presses Ctrl-C. It takes no arguments.
.
The package holds a udev rule that names a plugged-in Arduino board
/dev/com5, where the program looks first.")
# The package's dependencies come from the binary itself, for every architecture (dpkg-shlibdeps
# cannot see a foreign architecture's packages): see packaging/cpack-options.cmake.
set(CPACK_CLOCK_SETTING_BINARY ${PROJECT_BINARY_DIR}/clock_setting)
set(CPACK_CLOCK_SETTING_OBJDUMP ${CMAKE_OBJDUMP})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/cpack-options.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
