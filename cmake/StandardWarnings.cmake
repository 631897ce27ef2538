# Warnings that every own target links; -Werror only where asked for.
add_library(virn_standard_warnings INTERFACE)
target_compile_options(virn_standard_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow)
if(VIRN_WERROR)
  target_compile_options(virn_standard_warnings INTERFACE -Werror)
endif()
