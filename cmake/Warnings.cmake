# Strict warnings on our own targets only; third-party headers come in as SYSTEM includes.
function(tollbeck_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
  # At -O3, GCC 12 takes a short literal prepended to a std::string for an overlapping memcpy
  # inside libstdc++ (GCC bug 105329): a false alarm on correct code, so -Wrestrict is off in the
  # Release builds of that compiler only.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-Wno-restrict>)
  endif()
  if(TOLLBECK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
