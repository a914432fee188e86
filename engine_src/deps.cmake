# Packages the engine links. Each family adds what it needs here.
find_package(PkgConfig REQUIRED)
