# Read by cpack for each package it makes. The .deb installs under /usr, and its dependencies
# come from the binary itself, the same way for every architecture (dpkg-shlibdeps cannot see a
# foreign architecture's packages): each library the program needs, with the highest symbol
# version that it imports from it as the floor. Linking libstdc++ in would not lower them: the
# static libstdc++ and libgcc of GCC 12 import glibc 2.35 and 2.36 symbols (_dl_find_object,
# arc4random), which Ubuntu 22.04 lacks.
# The Linux archive unpacks into a folder of its own.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  execute_process(COMMAND ${CPACK_CLOCK_SETTING_OBJDUMP} -p -T ${CPACK_CLOCK_SETTING_BINARY}
    OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "cannot read ${CPACK_CLOCK_SETTING_BINARY}")
  endif()

  # The highest version of `node` (GLIBC, GLIBCXX, GCC) among the imported symbols, in `out`.
  function(highest_version node out)
    string(REGEX MATCHALL "${node}_[0-9.]+" versions "${dump}")
    set(floor 0)
    foreach(version IN LISTS versions)
      string(REPLACE "${node}_" "" version ${version})
      if(version VERSION_GREATER floor)
        set(floor ${version})
      endif()
    endforeach()
    set(${out} ${floor} PARENT_SCOPE)
  endfunction()

  set(depends)
  string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${dump}")
  foreach(entry IN LISTS needed)
    string(REGEX REPLACE "NEEDED +" "" library "${entry}")
    if(library MATCHES "^(libc|libm)\\.so\\.6$" OR library MATCHES "^ld-linux")
      highest_version(GLIBC glibc)
      list(APPEND depends "libc6 (>= ${glibc})")
    elseif(library STREQUAL "libstdc++.so.6")
      # The GCC release that brought each symbol version of libstdc++.
      highest_version(GLIBCXX glibcxx)
      set(gcc_of_3.4.26 9)
      set(gcc_of_3.4.28 10)
      set(gcc_of_3.4.29 11)
      set(gcc_of_3.4.30 12)
      set(gcc_of_3.4.31 13)
      if(NOT DEFINED gcc_of_${glibcxx})
        message(FATAL_ERROR "no GCC release known for GLIBCXX_${glibcxx}")
      endif()
      list(APPEND depends "libstdc++6 (>= ${gcc_of_${glibcxx}})")
    elseif(library STREQUAL "libgcc_s.so.1")
      highest_version(GCC gcc)
      list(APPEND depends "libgcc-s1 (>= ${gcc})")
    else()
      message(FATAL_ERROR "no Debian package known for ${library}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES depends)
  list(JOIN depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
endif()
