# The Qt window: a library with the dialogs (shared with the window's tests) and velkor-gui.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)

add_library(velkor_gui STATIC
  ${CMAKE_CURRENT_LIST_DIR}/velkor_dlg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/about_dlg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/velkor.qrc
)
set_target_properties(velkor_gui PROPERTIES AUTOMOC ON AUTORCC ON)
target_link_libraries(velkor_gui PUBLIC velkor_app Qt6::Widgets)

add_executable(velkor-gui ${CMAKE_CURRENT_LIST_DIR}/velkor_app.cpp)
target_link_libraries(velkor-gui PRIVATE velkor_gui)
install(TARGETS velkor-gui)

# Renders the icon PNGs and the logo into res/icons; run by hand after a change of the artwork:
#   cmake --build BUILD --target velkor-icons
add_executable(make_icons EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/res/icons/make_icons.cpp)
target_link_libraries(make_icons PRIVATE Qt6::Gui)
add_custom_target(velkor-icons
  COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen $<TARGET_FILE:make_icons>
          ${PROJECT_SOURCE_DIR}/res/icons
  DEPENDS make_icons
  COMMENT "Rendering the application icon and logo")
