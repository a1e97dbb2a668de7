# System libraries by Debian package: libeigen3-dev, libspectra-dev, nlohmann-json3-dev,
# libosmium2-dev, libprotozero-dev, zlib1g-dev, libbz2-dev, libexpat1-dev.
find_package(Eigen3 3.3 QUIET NO_MODULE)
if(TARGET Eigen3::Eigen)
  target_link_libraries(tarvik_native PUBLIC Eigen3::Eigen)
endif()
find_package(nlohmann_json 3.11 QUIET)
if(TARGET nlohmann_json::nlohmann_json)
  target_link_libraries(tarvik_native PUBLIC nlohmann_json::nlohmann_json)
endif()
find_package(ZLIB QUIET)
find_package(BZip2 QUIET)
find_package(EXPAT QUIET)
if(ZLIB_FOUND AND BZIP2_FOUND AND EXPAT_FOUND)
  target_link_libraries(tarvik_native PUBLIC ZLIB::ZLIB BZip2::BZip2 EXPAT::EXPAT)
endif()

# libosmium and protozero are header-only; only the OpenStreetMap loader's source includes them,
# so their headers stay out of every other translation unit. Both live under /usr/include on
# Debian, which the compiler already treats as a system directory (no warnings from them).
find_path(OSMIUM_INCLUDE_DIR osmium/io/any_input.hpp)
find_path(PROTOZERO_INCLUDE_DIR protozero/pbf_reader.hpp)
if(NOT OSMIUM_INCLUDE_DIR OR NOT PROTOZERO_INCLUDE_DIR OR NOT ZLIB_FOUND OR NOT BZIP2_FOUND OR NOT EXPAT_FOUND)
  message(FATAL_ERROR "The OpenStreetMap loader needs libosmium2-dev, libprotozero-dev, zlib1g-dev, "
                      "libbz2-dev and libexpat1-dev (run ./setup.sh)")
endif()
target_include_directories(tarvik_native SYSTEM PRIVATE ${OSMIUM_INCLUDE_DIR} ${PROTOZERO_INCLUDE_DIR})
# The reader library decodes coordinates and ids with signed arithmetic that overflows on hostile
# files; wrapping makes that defined (the values are then rejected or are garbage of a damaged
# file) instead of undefined behaviour in the loader.
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/src/loaders/osm.cpp PROPERTIES COMPILE_OPTIONS -fwrapv)
