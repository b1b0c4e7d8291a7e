# The package tests build the Debian package from this build tree with cpack
# (its configuration lies in the build tree) and run the installed admin tool.
foreach(source ${test_sources})
    get_filename_component(stem ${source} NAME_WE)
    target_compile_definitions(${stem} PRIVATE ORBIS_CPACK_CONFIG="${CMAKE_BINARY_DIR}/CPackConfig.cmake")
    add_dependencies(${stem} orbis-tunctl package_changelog)
endforeach()
