# `cpack -G DEB` in a build configured with -DCMAKE_INSTALL_PREFIX=/usr builds tollbeck_<version>_
# <arch>.deb from the install rules. The shared libraries the programs link come in as Debian
# dependencies through dpkg-shlibdeps; what they run or load at run time is named here.
set(CPACK_PACKAGE_NAME tollbeck)
set(CPACK_PACKAGE_VENDOR "Tollbeck")
set(CPACK_PACKAGE_CONTACT "Tollbeck maintainers <tollbeck@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Intake of scanned archival media into the QUARN catalog")
set(CPACK_PACKAGE_DESCRIPTION
    "Screens batches of scanned media (JPEG, TIFF, PDF), checks folder and place identifiers
against an Omeka S catalog, renames files to canonical names and writes the catalog CSV files.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ExifTool is run as a program; Qt's platform plugins are loaded, not linked.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libimage-exiftool-perl, qt6-qpa-plugins")
set(CPACK_STRIP_FILES ON)
include(CPack)
