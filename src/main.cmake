# The server binary, once the modules it is assembled from exist.
if(TARGET tarnwick_system AND TARGET tarnwick_http AND TARGET tarnwick_acme AND TARGET tarnwick_router)
  add_executable(tarnwick ${PROJECT_SOURCE_DIR}/src/main.cc)
  target_include_directories(tarnwick PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(tarnwick PRIVATE ${TARNWICK_WARNINGS})
  target_link_libraries(tarnwick PRIVATE
    tarnwick_router tarnwick_system tarnwick_config tarnwick_http tarnwick_acme tarnwick_util Threads::Threads)
endif()
