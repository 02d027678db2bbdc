find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(TIFF REQUIRED)
find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)
find_package(GIF REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 CONFIG QUIET)

pkg_check_modules(MAGIC REQUIRED IMPORTED_TARGET libmagic)
# Debian builds cpp-httplib as a shared library; its flags select the matching class layout.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# Debian ships MuPDF as static archives only, so its private dependencies must be linked too.
pkg_check_modules(MUPDF_STATIC REQUIRED mupdf)
execute_process(COMMAND ${PKG_CONFIG_EXECUTABLE} --static --libs mupdf
                OUTPUT_VARIABLE MUPDF_STATIC_LIBS OUTPUT_STRIP_TRAILING_WHITESPACE)
separate_arguments(MUPDF_STATIC_LIBS UNIX_COMMAND "${MUPDF_STATIC_LIBS}")
add_library(tollbeck_mupdf INTERFACE)
target_include_directories(tollbeck_mupdf SYSTEM INTERFACE ${MUPDF_STATIC_INCLUDE_DIRS})
target_link_libraries(tollbeck_mupdf INTERFACE ${MUPDF_STATIC_LIBS} -lharfbuzz)

# Test drives the widgets in the window tests and in the screenshot tool.
find_package(Qt6 6.2 QUIET COMPONENTS Widgets Test)

if(TOLLBECK_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TOLLBECK_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
