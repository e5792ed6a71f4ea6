# cardbot_module(NAME SOURCES ... [DEPS ...]): one static library per module, named cardbot_NAME.
function(cardbot_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(cardbot_${name} STATIC ${ARG_SOURCES})
  target_include_directories(cardbot_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(cardbot_${name} PUBLIC ${ARG_DEPS} PRIVATE cardbot_warnings)
endfunction()

# cardbot_test(NAME SOURCES ... [DEPS ...]): a GoogleTest executable whose cases ctest lists by name.
function(cardbot_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(test_${name} ${ARG_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} cardbot_test_support GTest::gmock_main cardbot_warnings)
  # An empty LABELS value would vanish from the list and turn TIMEOUT into a label.
  set(properties TIMEOUT 300)
  if("concurrency" IN_LIST ARG_LABELS)
    add_dependencies(concurrency_tests test_${name})
  endif()
  if(ARG_LABELS)
    # One label made of the facets ("pg_concurrency"): a list would not survive test discovery,
    # which splits property values at ";". ctest's -L and -LE take regular expressions, so
    # "-L concurrency" still selects every test with that facet.
    list(JOIN ARG_LABELS "_" label)
    list(APPEND properties LABELS ${label})
  endif()
  # NO_PRETTY_VALUES: a parameterised case keeps its own name instead of a dump of its value.
  gtest_discover_tests(test_${name} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
