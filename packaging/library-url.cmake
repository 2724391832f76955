# Adds url=URL to the library.properties file PROPERTIES, when URL is not empty.
#   cmake -DPROPERTIES=FILE -DURL=ADDRESS -P packaging/library-url.cmake
if(NOT URL STREQUAL "")
  file(APPEND ${PROPERTIES} "url=${URL}\n")
endif()
