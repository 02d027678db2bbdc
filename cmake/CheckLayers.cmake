# Fails when a source file under ROOT includes what its layer may not use: a project header of a
# layer above its own, or the header of an outside library outside the one layer that wraps it.
# Run with: cmake -DROOT=<src folder> -P CheckLayers.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT ROOT)
  message(FATAL_ERROR "CheckLayers.cmake needs -DROOT=<src folder>")
endif()

# The project folders each folder may include from; a folder not listed may include anything.
set(may_include_core "core")
set(may_include_core/imaging "core;core/imaging")
set(may_include_core/pdf "core;core/imaging;core/pdf")
set(may_include_core/db "core;core/db")
set(may_include_core/catalog "core;core/catalog")
set(may_include_core/media "core;core/imaging;core/pdf;core/media")
set(may_include_core/services "core;core/imaging;core/pdf;core/db;core/catalog;core/media;core/services")
set(may_include_core/facade "core;core/imaging;core/pdf;core/db;core/catalog;core/media;core/services;core/facade")
set(may_include_cli "core;core/imaging;core/pdf;core/db;core/catalog;core/media;core/services;core/facade;cli")
set(may_include_gui "core;core/imaging;core/pdf;core/db;core/catalog;core/media;core/services;core/facade;gui")

# Outside headers (a regular expression on the name in <>) and the one folder that may use them.
set(wrapped_headers
  "^(tiffio|tiff|tiffconf|jpeglib|jerror|jconfig|jmorecfg|png|gif_lib)\\.h$=core/imaging"
  "^mupdf/=core/pdf"
  "^sqlite3\\.h$=core/db"
  "^curl/=core/catalog"
  "^magic\\.h$=core/media"
  "^openssl/=core"
  "^(Q[A-Za-z]+|Qt[A-Za-z]+/.*)$=gui")

get_filename_component(ROOT "${ROOT}" ABSOLUTE)
file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/*.h ${ROOT}/*.cpp)
set(faults "")
foreach(source IN LISTS sources)
  get_filename_component(folder ${source} DIRECTORY)
  file(STRINGS ${ROOT}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS includes)
    if(line MATCHES "include[ \t]*\"([^\"]+)\"")
      set(header ${CMAKE_MATCH_1})
      get_filename_component(header_folder ${header} DIRECTORY)
      if(DEFINED may_include_${folder} AND header_folder MATCHES "^(core|cli|gui)(/|$)")
        if(NOT header_folder IN_LIST may_include_${folder})
          string(APPEND faults "  ${source} includes \"${header}\": ${folder} may not use ${header_folder}\n")
        endif()
      endif()
    elseif(line MATCHES "include[ \t]*<([^>]+)>")
      set(header ${CMAKE_MATCH_1})
      foreach(rule IN LISTS wrapped_headers)
        string(REGEX MATCH "^(.*)=([^=]*)$" _ "${rule}")
        set(pattern ${CMAKE_MATCH_1})
        set(owner ${CMAKE_MATCH_2})
        if(header MATCHES "${pattern}" AND NOT folder STREQUAL owner
           AND folder MATCHES "^(core|cli|gui)(/|$)")
          string(APPEND faults "  ${source} includes <${header}>: only ${owner} may use it\n")
        endif()
      endforeach()
    endif()
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "Includes across the layers:\n${faults}")
endif()
