# The flash device model, linked by vdflashd and, in-process, by the fuzz
# targets and tests: plain C++, no FUSE, so every build has it (the fuzz
# build and cross builds too). vdflash_route sends a program's system calls
# on routed paths to it.
add_library(vdflash_model STATIC ${CMAKE_CURRENT_LIST_DIR}/device_model.cpp)
target_include_directories(vdflash_model PUBLIC ${CMAKE_CURRENT_LIST_DIR})
add_library(vdflash_route STATIC ${CMAKE_CURRENT_LIST_DIR}/model_route.cpp)
target_link_libraries(vdflash_route PUBLIC vdflash_model ${CMAKE_DL_LIBS})
# In a fuzz build coverage is the store's: the model's own branches would
# steer libFuzzer toward paths of the model, and their tracing slows every
# request it serves (an erase cut part way draws a block of random bits).
if(VD_FUZZ)
  target_compile_options(vdflash_model PRIVATE -fno-sanitize=fuzzer-no-link)
  target_compile_options(vdflash_route PRIVATE -fno-sanitize=fuzzer-no-link)
endif()
