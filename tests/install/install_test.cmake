# Installs the build into a temporary prefix and builds a small host against the installed
# library twice, with pkg-config and with find_package(dklink), then runs it; also runs the
# installed dklink. Arguments: BUILD_DIR, WORK_DIR, HOST_SOURCE, CXX, SANITIZE_FLAGS.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

function(expect_output text)
  if(NOT out MATCHES "${text}")
    message(FATAL_ERROR "expected \"${text}\" in:\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The library with its SONAME and links, the header, the program, the package files.
file(GLOB library ${prefix}/lib*/libdklink08.so.*.*.*)
file(GLOB pc_file ${prefix}/lib*/pkgconfig/dklink.pc)
file(GLOB config ${prefix}/lib*/cmake/dklink/dklinkConfig.cmake)
if(NOT library OR NOT pc_file OR NOT config OR NOT EXISTS ${prefix}/include/dklink/dklink.h
   OR NOT EXISTS ${prefix}/bin/dklink)
  message(FATAL_ERROR "missing from the installed tree: library '${library}', pkg-config "
                      "'${pc_file}', package '${config}', header or program")
endif()
get_filename_component(libdir ${library} DIRECTORY)
foreach(link libdklink08.so libdklink08.so.1)
  if(NOT IS_SYMLINK ${libdir}/${link})
    message(FATAL_ERROR "${link} is not a link")
  endif()
endforeach()
run(objdump -p ${library})
expect_output("SONAME +libdklink08\\.so\\.1\n")
run(${prefix}/bin/dklink --version)
expect_output("^dklink [0-9]")

separate_arguments(sanitize UNIX_COMMAND "${SANITIZE_FLAGS}")

# pkg-config.
get_filename_component(pc_dir ${pc_file} DIRECTORY)
run(${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${pc_dir} pkg-config --cflags --libs dklink)
string(STRIP "${out}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX} -std=c++20 ${sanitize} ${HOST_SOURCE} ${flags} -Wl,-rpath,${libdir}
    -o ${WORK_DIR}/host-pkg-config)
run(${WORK_DIR}/host-pkg-config)
expect_output("read a JPEG of [0-9]+ bytes")

# find_package.
file(MAKE_DIRECTORY ${WORK_DIR}/consumer)
file(WRITE ${WORK_DIR}/consumer/CMakeLists.txt "
cmake_minimum_required(VERSION 3.25)
project(host LANGUAGES CXX)
find_package(dklink 1 REQUIRED)
add_executable(host ${HOST_SOURCE})
target_compile_features(host PRIVATE cxx_std_20)
target_compile_options(host PRIVATE ${SANITIZE_FLAGS})
target_link_options(host PRIVATE ${SANITIZE_FLAGS})
target_link_libraries(host PRIVATE dklink::dklink)
")
run(${CMAKE_COMMAND} -S ${WORK_DIR}/consumer -B ${WORK_DIR}/consumer/build -G Ninja
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer/build)
run(${WORK_DIR}/consumer/build/host)
expect_output("read a JPEG of [0-9]+ bytes")
message(STATUS "installed, built twice and ran")
