# The command line `velkor`: a second face of the operation controller.
find_package(nlohmann_json REQUIRED)
find_package(CLI11 CONFIG QUIET)

add_executable(velkor
  main.cpp
  cli_view.cpp
  console.cpp
  device_command.cpp
  doctor.cpp
  image_check.cpp
  interrupt.cpp
  offline_commands.cpp
  parallel_run.cpp
  progress_format.cpp
  report.cpp
  transport.cpp
)
target_link_libraries(velkor PRIVATE velkor_app nlohmann_json::nlohmann_json)
if(TARGET CLI11::CLI11)
  target_link_libraries(velkor PRIVATE CLI11::CLI11)
endif()
target_compile_definitions(velkor PRIVATE VELKOR_VERSION="${PROJECT_VERSION}")
install(TARGETS velkor)
