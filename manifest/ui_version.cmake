# Stops the configuration when the interface's package (HALVET_UI_PACKAGE,
# ui/package.json) carries another version than the launcher's
# (HALVET_VERSION, the project's). Included by manifest/CMakeLists.txt; the
# packaging test runs it with `cmake -P`.
file(READ "${HALVET_UI_PACKAGE}" halvet_ui_package)
string(JSON halvet_ui_version ERROR_VARIABLE halvet_ui_version_error GET "${halvet_ui_package}" version)
if(halvet_ui_version_error)
  message(FATAL_ERROR "${HALVET_UI_PACKAGE} has no version: ${halvet_ui_version_error}")
endif()
if(NOT halvet_ui_version STREQUAL HALVET_VERSION)
  message(FATAL_ERROR "${HALVET_UI_PACKAGE} has the version ${halvet_ui_version}, the launcher ${HALVET_VERSION} "
                      "(project() in CMakeLists.txt): give both the same version")
endif()
