# Compiler warnings for the project's own targets, applied PRIVATE so consumers never inherit them.
function(qn_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wmissing-declarations
    -Wconversion)
  if(QN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
