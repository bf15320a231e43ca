# Where the installed files go. Every folder is relative to the installation prefix, so that
# `cmake --install` (/usr/local by default, or --prefix) and the Debian package (cpack installs
# under /usr) give the same layout.

# Everything is part of the `velkor` package unless its install rule names another component.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME velkor)

# udev reads rules from <prefix>/lib/udev/rules.d for the prefixes /usr and /usr/local (and
# from /etc/udev/rules.d); not from lib/<multiarch>, so this is not CMAKE_INSTALL_LIBDIR.
set(VELKOR_UDEV_RULES_DIR lib/udev/rules.d)

# bash-completion loads a command's completion on first use from
# <dir>/bash-completion/completions for each dir of XDG_DATA_DIRS (/usr/local/share and
# /usr/share by default). Its own completionsdir, taken relative to its prefix, is that folder.
pkg_get_variable(BASH_COMPLETION_PREFIX bash-completion prefix)
pkg_get_variable(BASH_COMPLETION_COMPLETIONSDIR bash-completion completionsdir)
if(BASH_COMPLETION_PREFIX AND BASH_COMPLETION_COMPLETIONSDIR)
  file(RELATIVE_PATH VELKOR_BASH_COMPLETION_DIR
       ${BASH_COMPLETION_PREFIX} ${BASH_COMPLETION_COMPLETIONSDIR})
else()
  set(VELKOR_BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
endif()

# The date on the release entries of the installed metadata (AppStream, Debian changelog): the
# day of the build, or that of SOURCE_DATE_EPOCH for a reproducible one.
string(TIMESTAMP VELKOR_RELEASE_DATE "%Y-%m-%d" UTC)
