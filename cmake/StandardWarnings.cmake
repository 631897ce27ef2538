# Warnings that every own target links; -Werror only where asked for.
add_library(virn_standard_warnings INTERFACE)
target_compile_options(virn_standard_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow)
if(VIRN_WERROR)
  # g++ 12's flow-based buffer checks report impossible sizes inside the
  # standard library's inlined copies at -O2/-O3 (known false positives of
  # that release); they stay warnings so that optimised builds still build.
  target_compile_options(virn_standard_warnings INTERFACE -Werror
    -Wno-error=stringop-overflow -Wno-error=restrict -Wno-error=array-bounds
    -Wno-error=stringop-overread -Wno-error=maybe-uninitialized)
endif()
