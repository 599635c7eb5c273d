# Runs pstool over the resource jobs on both roads to resource files: the
# emulated file system's Resource folder, and resource directories with
# their database.  Called by CTest with PSTOOL, JOBS and WORK (a scratch
# folder of the build tree).

include(${CMAKE_CURRENT_LIST_DIR}/jobCheck.cmake)

set(flushing "%%[ Flushing: rest of job (to end-of-file) will be ignored ]%%\n")

# Each road's disk is a fresh copy of its fixture: the interpreter writes
# its own files there too.
function(fresh_disk name out)
  set(disk ${WORK}/${name})
  file(REMOVE_RECURSE ${disk})
  file(COPY ${JOBS}/resources/${name} DESTINATION ${WORK})
  set(${out} ${disk} PARENT_SCOPE)
endfunction()

set(missing "%%[ Error: undefinedresource; OffendingCommand: findresource ]%%\n${flushing}")

# The emulated file system: Resource/<category>/<key> on the disk.
fresh_disk(emulated disk)
run_tool(o e r -d ${disk} ${JOBS}/resourcefiles.ps)
expect("emulated status" "${r}" "0")
expect("emulated resources" "${o}" "Resource/|2|LocalOne GlobalOne FileOne LocalOne|loadedemulatedemulated|emulated|1|none")
expect("emulated refused key" "${e}" "${missing}")

# Resource directories with their database: the generic resource device.
fresh_disk(database disk)
run_tool(o e r -d ${disk} -r res/ ${JOBS}/resourcefiles.ps ${JOBS}/resourcedevice.ps)
expect("database status" "${r}" "0")
expect("database resources" "${o}" "%genericresource%|2|LocalOne GlobalOne FileOne LocalOne|loadeddatabasedatabase|database|1|nonefallback")
expect("database refused key" "${e}"
  "${missing}%%[ Error: invalidfileaccess; OffendingCommand: file ]%%\n${flushing}")


# The operators and their instance table.
fresh_disk(emulated disk)
run_tool(o e r -d ${disk} ${JOBS}/resourceops.ps)
expect("operators" "${o}" "123true4true4x1truerangechecktruetypecheck5truetruefalse")
expect("undefined category" "${e}" "%%[ Error: undefined; OffendingCommand: findresource ]%%\n${flushing}")

# Fonts defined as Font resources, as definefont defines them.
fresh_disk(emulated disk)
run_tool(o e r -d ${disk} ${JOBS}/fontresource.ps)
expect("font resources" "${o}${e}${r}"
  "true 10.0 true true true false false true true false false true true false false true false false false true invalidaccess false false true typecheck 0")
