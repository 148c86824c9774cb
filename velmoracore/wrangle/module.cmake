# The module's folders show its layers (docs/internals.md). Every folder that holds headers is an
# include folder, so a source includes any of the module's headers by its name alone, wherever
# either lies.
file(GLOB_RECURSE wrangle_headers CONFIGURE_DEPENDS "${dir}/*.hpp")
set(wrangle_header_folders "")
foreach(wrangle_header ${wrangle_headers})
  get_filename_component(wrangle_folder "${wrangle_header}" DIRECTORY)
  list(APPEND wrangle_header_folders "${wrangle_folder}")
endforeach()
list(REMOVE_DUPLICATES wrangle_header_folders)
target_include_directories(${mod} PRIVATE ${wrangle_header_folders})
