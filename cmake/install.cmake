# What `cmake --install` puts where (and so what the Debian package of cmake/Packaging.cmake
# holds): the five programs, the window's icon file, the desktop entry with the icon drawn at each
# hicolor size, and the copyright of the code the programs carry. The mapping files are installed
# by cmake/CsvMappings.cmake.
#
# The programs share the core library, which carries MuPDF once: see the notes in
# packaging/copyright for what that brings in.
install(TARGETS tollbeck-batch tollbeck-lookup tollbeck-repair tollbeck-inspect
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tollbeck_core LIBRARY DESTINATION ${TOLLBECK_PRIVATE_LIBDIR})
if(TARGET tollbeck)
  install(TARGETS tollbeck RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/src/gui/assets/icon.ico
          DESTINATION ${CMAKE_INSTALL_DATADIR}/tollbeck/assets)
  install(DIRECTORY ${CMAKE_BINARY_DIR}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
  install(FILES ${PROJECT_SOURCE_DIR}/src/gui/assets/tollbeck.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
endif()
# Where Debian looks for a package's copyright file.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tollbeck)
