# Read by CPack for each generator: the installer is the zip's name with -setup.
if(CPACK_GENERATOR MATCHES "^NSIS")
  string(APPEND CPACK_PACKAGE_FILE_NAME -setup)
endif()
