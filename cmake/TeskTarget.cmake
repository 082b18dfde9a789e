# Our own code compiles with warnings as errors; JUCE targets do not (GCC 12 warns inside its headers).
function(tesk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# One static library per layer, its sources found by folder so adding a file needs no list edit.
function(tesk_layer_library name folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  # An empty layer still forms a library.
  set(anchor ${CMAKE_CURRENT_BINARY_DIR}/${name}_anchor.cpp)
  file(WRITE ${anchor} "// anchors the ${name} library\n")
  add_library(${name} STATIC ${sources} ${anchor})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  tesk_warnings(${name})
endfunction()

# One test program per layer folder under tests/, from every .cpp file in it.
function(tesk_layer_tests name folder)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  tesk_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARGN} tesk_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${folder})
endfunction()
