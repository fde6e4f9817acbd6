# The two Windows downloads, made by CPack in build-windows/ from one installed layout (the
# programs, the window's icon beside them, the licence and a short read-me):
# tamrixisp-VERSION-windows-x86_64.zip, to unpack anywhere, and
# tamrixisp-VERSION-windows-x86_64-setup.exe, which installs under Program Files with a
# Start-menu shortcut to the window and an entry in the list of installed programs.
install(TARGETS tamrixisp_cli tamrixisp_gui RUNTIME DESTINATION .)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_LIST_DIR}/README.txt ${PROJECT_SOURCE_DIR}/resources/favicon.ico
        DESTINATION .)

set(CPACK_GENERATOR ZIP NSIS64)
set(CPACK_PACKAGE_NAME tamrixisp)
set(CPACK_PACKAGE_VENDOR "TAMRIX ISP developers")
set(CPACK_PACKAGE_FILE_NAME ${TAMRIXISP_WINDOWS_ZIP_NAME})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)  # the NSIS commands below keep their quotes and backslashes
# The installer's own name ends in -setup (packaging/windows/per_generator.cmake).
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/per_generator.cmake)

# The installer is a 64-bit program (Debian's makensis has the amd64-unicode stubs), so that
# it writes the 64-bit Program Files and registry, and runs where Windows has no 32-bit side.
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "TAMRIX ISP")
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY "TAMRIX ISP")
set(CPACK_NSIS_PACKAGE_NAME "TAMRIX ISP")
set(CPACK_NSIS_DISPLAY_NAME "TAMRIX ISP")
set(CPACK_NSIS_CONTACT "tamrixisp@example.invalid")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/resources/favicon.ico)
set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/resources/favicon.ico)
set(CPACK_NSIS_MANIFEST_DPI_AWARE ON)
# The Start-menu shortcut starts the window; the programs lie in the install folder itself.
set(CPACK_PACKAGE_EXECUTABLES tamrixisp_gui "TAMRIX ISP")
set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
set(CPACK_NSIS_INSTALLED_ICON_NAME tamrixisp_gui.exe)
set(CPACK_NSIS_MUI_FINISHPAGE_RUN tamrixisp_gui.exe)
# CPack's uninstaller removes the program's key below the vendor's, and leaves the vendor's.
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "DeleteRegKey SHCTX \"Software\\${CPACK_PACKAGE_VENDOR}\"")
include(CPack)
