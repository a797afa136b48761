# Shared build rules: warnings, sanitizers, and one helper per kind of target so that every folder's
# CMakeLists stays a few lines long.

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
if(QOR_SANITIZE)
  # No vptr check: our instantiations of library templates (shared_ptr's release) are also called by WebKit's
  # JavaScript engine, which is built without type information, and every such call would be reported.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(QOR_FUZZ)
  # clang 16 implements what libstdc++ 12's std::expected needs but still reports an older concepts level, so
  # the header would hide std::expected from it.
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)

if(QOR_TESTS)
  enable_testing()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# qor_library(NAME DIR dir [DEPS ...] [EXCLUDE regex ...] [TEST_DEPS ...] [SERIAL]): a static library of every .cpp
# in DIR (not its tests/), and, when DIR has a tests/ folder, the test executable NAME_tests from tests/*.cpp
# registered with CTest, linked with TEST_DEPS too (test doubles, say).
function(qor_library name)
  cmake_parse_arguments(Q "SERIAL" "DIR" "DEPS;EXCLUDE;TEST_DEPS" ${ARGN})
  if(NOT Q_DIR)
    set(Q_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  else()
    cmake_path(ABSOLUTE_PATH Q_DIR BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${Q_DIR}/*.cpp ${Q_DIR}/*.c)
  foreach(ex IN LISTS Q_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ex}")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${Q_DEPS})
  else()
    # Only headers so far (interfaces whose implementations come later).
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${Q_DEPS})
  endif()
  if(QOR_TESTS AND EXISTS ${Q_DIR}/tests)
    set(serial "")
    if(Q_SERIAL)
      set(serial SERIAL)
    endif()
    qor_tests(${name}_tests DIR ${Q_DIR}/tests DEPS ${name} ${Q_TEST_DEPS} ${serial})
  endif()
endfunction()

# qor_tests(NAME DIR dir DEPS ... [SERIAL]): one GoogleTest executable from DIR/*.cpp. SERIAL runs its tests
# alone: tests that drive a real X server and WebKit need the machine to themselves to keep their timings.
function(qor_tests name)
  cmake_parse_arguments(Q "SERIAL" "DIR" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${Q_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${Q_DEPS} qor_testing GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${name} PRIVATE QOR_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             QOR_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(serial FALSE)
  if(Q_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 LABELS ${name} RUN_SERIAL ${serial})
endfunction()
