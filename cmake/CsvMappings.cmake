# The mapping files shipped with the programs: the export copies them into each batch and looks
# for them in the folder of the running program (build/bin) or, installed, in share/tollbeck.
set(TOLLBECK_CSV_MAPPINGS_SOURCE ${PROJECT_SOURCE_DIR}/csv_mappings)
set(TOLLBECK_CSV_MAPPINGS_BUILD ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/csv_mappings)
set(TOLLBECK_CSV_MAPPINGS_STAMP ${CMAKE_BINARY_DIR}/csv_mappings.stamp)

# The folders are dependencies too: adding or removing a file changes their modification time,
# so the copy is made afresh and never keeps a file that left the source.
file(GLOB_RECURSE TOLLBECK_CSV_MAPPINGS_ENTRIES CONFIGURE_DEPENDS LIST_DIRECTORIES true
     ${TOLLBECK_CSV_MAPPINGS_SOURCE}/*)
add_custom_command(
  OUTPUT ${TOLLBECK_CSV_MAPPINGS_STAMP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${TOLLBECK_CSV_MAPPINGS_BUILD}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${TOLLBECK_CSV_MAPPINGS_SOURCE}
          ${TOLLBECK_CSV_MAPPINGS_BUILD}
  COMMAND ${CMAKE_COMMAND} -E touch ${TOLLBECK_CSV_MAPPINGS_STAMP}
  DEPENDS ${TOLLBECK_CSV_MAPPINGS_SOURCE} ${TOLLBECK_CSV_MAPPINGS_ENTRIES}
  COMMENT "Copying csv_mappings beside the programs"
  VERBATIM)
add_custom_target(csv_mappings ALL DEPENDS ${TOLLBECK_CSV_MAPPINGS_STAMP})

# Installed as data under share/; the programs find it there relative to their own folder.
install(DIRECTORY ${TOLLBECK_CSV_MAPPINGS_SOURCE}/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tollbeck/csv_mappings)
