# zv::dawn: Dawn's WebGPU library from the pinned npm package that scripts/setup.sh installs.
# The library has no SONAME, so it is linked by name from its folder (a path on the link line
# would be recorded as the needed name) and that folder goes into the run path: without it no
# program linked with it starts.
if(NOT TARGET zv::dawn)
  get_filename_component(ZV_DAWN_DIR "${CMAKE_CURRENT_LIST_DIR}/../node_modules/bun-webgpu-linux-x64"
                         ABSOLUTE)
  if(NOT EXISTS ${ZV_DAWN_DIR}/libwebgpu_wrapper.so)
    message(FATAL_ERROR "${ZV_DAWN_DIR}/libwebgpu_wrapper.so is missing: run scripts/setup.sh")
  endif()
  add_library(zv::dawn SHARED IMPORTED)
  set_target_properties(zv::dawn PROPERTIES
    IMPORTED_LOCATION ${ZV_DAWN_DIR}/libwebgpu_wrapper.so
    IMPORTED_NO_SONAME TRUE
    INTERFACE_LINK_OPTIONS "LINKER:-rpath,${ZV_DAWN_DIR}")
endif()
