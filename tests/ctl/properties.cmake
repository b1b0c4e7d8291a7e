# The admin tool's tests run the built tool, and the ones that need a service
# run the service binary beside it; they build their packets with the tool's own
# ICMP code, which the kernel then judges.
foreach(source ${test_sources})
    get_filename_component(stem ${source} NAME_WE)
    target_compile_definitions(${stem} PRIVATE ORBIS_TUNCTL_BINARY="$<TARGET_FILE:orbis-tunctl>")
    add_dependencies(${stem} orbis-tunctl)
    target_link_libraries(${stem} PRIVATE ctl)
endforeach()
