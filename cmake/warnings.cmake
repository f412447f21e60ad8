# Warnings for our own code; third-party headers come in as SYSTEM and stay quiet.
function(fw_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -Wdouble-promotion
    -Wcast-align -Wnull-dereference -Wformat=2 -Wundef -Werror)
endfunction()
