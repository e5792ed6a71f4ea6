# The service's modules, in dependency order: each is a folder under src/ with a CMakeLists.txt
# that calls cardbot_module once, and a folder of the same name under tests/ with its tests. A
# module comes after every module it links; cardbot_module stops the configuration otherwise.
set(CARDBOT_MODULES
    utils web web/binding pg
    modules/options modules/config modules/schema modules/apimsg modules/context modules/lineobj
    models modules/cmd router/line router/routes router/monitor)

# cardbot_add_folders(ROOT FOLDER...): add_subdirectory for each ROOT/FOLDER; a folder without a
# CMakeLists.txt stops the configuration, since a module that silently drops out links nowhere.
function(cardbot_add_folders root)
  foreach(folder IN LISTS ARGN)
    if(NOT EXISTS ${root}/${folder}/CMakeLists.txt)
      message(FATAL_ERROR "${root}/${folder}/CMakeLists.txt is missing")
    endif()
    add_subdirectory(${root}/${folder} ${CMAKE_CURRENT_BINARY_DIR}/${folder})
  endforeach()
endfunction()

# cardbot_check_module_order(NAME DEP...): every module among DEPS is declared already. CMake
# links a target declared later just as well, so a list out of order would build and go on
# claiming an order that is not there; this keeps the list true.
function(cardbot_check_module_order name)
  foreach(dep IN LISTS ARGN)
    if(dep MATCHES "^cardbot_" AND NOT TARGET ${dep})
      file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
      message(FATAL_ERROR "module ${name} (${folder}) links ${dep}, which no module before it "
                          "declares: put the folder of ${dep} before ${folder} in "
                          "CARDBOT_MODULES (cmake/modules.cmake)")
    endif()
  endforeach()
endfunction()

# cardbot_module(NAME SOURCES ... [DEPS ...]): one static library per module, named cardbot_NAME,
# from the sources listed by name. Every module library is recorded in the global property
# CARDBOT_MODULE_TARGETS, which the executable, the benchmarks and the fuzz targets link.
function(cardbot_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  cardbot_check_module_order(${name} ${ARG_DEPS})
  add_library(cardbot_${name} STATIC ${ARG_SOURCES})
  target_include_directories(cardbot_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(cardbot_${name} PUBLIC ${ARG_DEPS} PRIVATE cardbot_warnings)
  set_property(GLOBAL APPEND PROPERTY CARDBOT_MODULE_TARGETS cardbot_${name})
endfunction()

# cardbot_test(NAME SOURCES ... [DEPS ...] [LABELS ...]): a GoogleTest executable whose cases
# ctest lists by name. DEPS names the modules under test and the test support it uses
# (cardbot_test_process, cardbot_test_pg, cardbot_test_server); every test can include the
# header-only support under "support/".
function(cardbot_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(test_${name} ${ARG_SOURCES})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} cardbot_test_headers GTest::gmock_main
                                             cardbot_warnings)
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
