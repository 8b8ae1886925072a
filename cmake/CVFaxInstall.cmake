# The install step: `cmake --install <build folder> [--prefix <program folder>]` fills one program
# folder (default /opt/cvfax) with what a practice's machine runs and a technician uses there:
#   CVFaxClient, CVFaxClientUpd, CVFaxClientAdmin    the three programs
#   libCVFaxClientWindow.so                          CVFaxClient's test window, which application
#                                                    mode loads from beside the program
#   cvfax-svc, cvfax-settings, cvfax-logview         local service manager, settings without a
#                                                    desktop, live log viewer
#   cvfax-faxsimd                                    the fax service's simulator (no fax modem)
#   CVFaxClient.html                                 the administration program's help page
#   manifest.xml                                     the installed version, which the client
#                                                    sends with its update checks
# Everything lies in the folder itself: the programs find SETTINGS.XML, manifest.xml and their
# logs beside their own executable. SETTINGS.XML is not installed (cvfax-settings or the
# administration program writes it, mode 0600), so installing again keeps the settings.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/opt/cvfax" CACHE PATH "The program folder the install step fills"
      FORCE)
endif()

set(_cvfax_programs)
foreach(_t CVFaxClient CVFaxClientUpd CVFaxClientAdmin cvfax-svc cvfax-settings cvfax-logview
           cvfax-faxsimd)
  if(TARGET ${_t})
    list(APPEND _cvfax_programs ${_t})
  endif()
endforeach()
install(TARGETS ${_cvfax_programs} RUNTIME DESTINATION .)
set(_cvfax_files_installed ${_cvfax_programs})
if(TARGET CVFaxClientWindow)
  install(TARGETS CVFaxClientWindow LIBRARY DESTINATION .)
  list(APPEND _cvfax_files_installed
       ${CMAKE_SHARED_MODULE_PREFIX}CVFaxClientWindow${CMAKE_SHARED_MODULE_SUFFIX})
endif()
if(TARGET CVFaxClientAdmin)
  install(FILES ${PROJECT_SOURCE_DIR}/src/admin/program/CVFaxClient.html DESTINATION .)
endif()

# manifest.xml in the layout the updater reads and the server is sent: the version, the updater
# and the other installed files, each with the version and the time of the install.
set(_cvfax_files "")
foreach(_t ${_cvfax_files_installed})
  if(NOT _t STREQUAL "CVFaxClientUpd")
    string(APPEND _cvfax_files
           "    <UpdateFile FileName=\"${_t}\"><Version>${PROJECT_VERSION}</Version>"
           "<Timestamp>%INSTALL_TIME%</Timestamp></UpdateFile>\n")
  endif()
endforeach()
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/install/manifest.xml.in CONTENT
"<?xml version=\"1.0\"?>
<ManifestData>
  <Version>1</Version>
  <AppVersion>${PROJECT_VERSION}</AppVersion>
  <Updater>
    <UpdateFile FileName=\"CVFaxClientUpd\"><Version>${PROJECT_VERSION}</Version><Timestamp>%INSTALL_TIME%</Timestamp></UpdateFile>
  </Updater>
  <UpdateFiles>
${_cvfax_files}  </UpdateFiles>
</ManifestData>
")
install(CODE "
  string(TIMESTAMP _time \"%Y-%m-%dT%H:%M:%SZ\" UTC)
  set(_manifest \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/manifest.xml\")
  message(STATUS \"Installing: \${_manifest}\")
  file(READ \"${PROJECT_BINARY_DIR}/install/manifest.xml.in\" _text)
  string(REPLACE \"%INSTALL_TIME%\" \"\${_time}\" _text \"\${_text}\")
  file(WRITE \"\${_manifest}\" \"\${_text}\")
")
