# Strict warnings on our own targets only; third-party headers come in as SYSTEM includes.
function(tollbeck_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion)
  if(TOLLBECK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
