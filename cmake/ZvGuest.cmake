# zv_add_guest(<name> <sources>...): builds a guest program linked with the runtime.
#
# The C library's start-up calls the runtime's process entry in place of the guest's main
# (--wrap=main), and the guest's exit passes through the runtime, which lets only one exit run
# (--wrap=exit, and the err family, which calls exit inside the C library); the executable exports
# its symbols for symbolised backtraces (-rdynamic).
function(zv_add_guest name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE zv::guest)
  target_link_options(${name} PRIVATE -Wl,--wrap=main -Wl,--wrap=exit -Wl,--wrap=err
                      -Wl,--wrap=errx -Wl,--wrap=verr -Wl,--wrap=verrx -rdynamic)
endfunction()
