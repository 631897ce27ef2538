# VIRN_SANITIZE=address,undefined builds everything with those sanitizers.
if(VIRN_SANITIZE)
  add_compile_options(-fsanitize=${VIRN_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${VIRN_SANITIZE})
endif()
