# Language level and common compile settings for every target of the tree.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

add_library(virn_standard_settings INTERFACE)
target_compile_features(virn_standard_settings INTERFACE cxx_std_20)
target_compile_definitions(virn_standard_settings INTERFACE _FILE_OFFSET_BITS=64)
