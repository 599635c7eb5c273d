# The long tests' costs (CTest's COST): about the seconds each takes on the
# sanitized build of a busy machine.  ctest -j starts the costliest tests
# first, so that none of them is left to run alone at the end; once a build
# has run its tests, CTest goes by the times it measured there instead
# (Testing/Temporary/CTestCostData.txt), so these matter to a fresh build,
# as the CI's.  A test that now runs long belongs here too; a name that no
# longer exists is passed over.

# vzt_cost(SECONDS TEST...)
macro(vzt_cost seconds)
  foreach(t ${ARGN})
    set_tests_properties(${t} PROPERTIES COST ${seconds})
  endforeach()
endmacro()
# vzt_shards_cost(SECONDS PROGRAM): every shard of a test program
# (PROGRAM.shard<i>of<n>, however many there are).
macro(vzt_shards_cost seconds program)
  foreach(n RANGE 1 16)
    foreach(i RANGE 1 ${n})
      set_tests_properties(${program}.shard${i}of${n} PROPERTIES COST ${seconds})
    endforeach()
  endforeach()
endmacro()

# The controller programs run as users run them.
vzt_cost(340 vzt5_print_jobs_at_work)
vzt_cost(250 vzt5_lpd_job)
vzt_cost(170 vzt5_restart_job vzt5e_restart_job vzt5e_lpd_job vzt5_removals_beside_printing)
# The shard with the job that fills its spill file on the copier's page.
vzt_cost(280 vzt5_hostile_lpr_jobs.shard5of5)
vzt_cost(70 vzt5_hostile_lpr_jobs.shard1of5 vzt5_hostile_lpr_jobs.shard2of5 vzt5_hostile_lpr_jobs.shard3of5
  vzt5_hostile_lpr_jobs.shard4of5)
vzt_cost(105 vzt5_page_layout vzt5e_page_layout vzt5_query_moves)
vzt_cost(100 vzt5_two_job_connection)
vzt_cost(85 vzt5_listings_and_removals)
vzt_cost(90 vzt5_disk_room vzt5_library_resources)
vzt_cost(100 vzt5_full_disk_jobs)
vzt_cost(70 vzt5_parallel_job vzt5_lprm_at_engine vzt5_kept_lpr_jobs)
# The set-up file that never ends holds its job for its 30 s bound.
vzt_cost(70 vzt5_setup_file_failures)
vzt_cost(60 vzt5_resisting_lpr_jobs vzt5_drawn_colours vzt5_held_files vzt5_cancel_rendering vzt5e_parallel_job
  vzt5_removals_of_all)
vzt_cost(50 vzt5_kept_files vzt5e_kept_lpr_jobs vzt5_big_job_cancel vzt5_netware_queue_job
  vzt5_netware_queue_job_strays vzt5_netware_queue_job_two_servers vzt5_netware_queue_job_lost_route)
vzt_cost(40 vzt5_spx_idle_client vzt5_spx_direct_job vzt5_spx_resource_jobs vzt5_console_job vzt5e_console_job vzt5_console_lines vzt5e_console_lines vzt5_big_framed_job_waits)
vzt_cost(30 vzt5_private_files vzt5_signal_stop vzt5e_signal_stop vzt5_lpr_and_framed_bursts vzt5_shipped_procsets
  vzt5_held_fonts_job)

# pstool over jobs and pages.
# The shard with the job that fills its spill file.
vzt_cost(180 pstool_hostile_jobs.shard5of6)
vzt_cost(55 pstool_hostile_jobs.shard3of6 pstool_hostile_jobs.shard4of6)
vzt_cost(70 pstool_pages)
vzt_cost(60 pstool_large_glyphs_Helvetica_150 pstool_large_glyphs_Times-Roman_150 pstool_repeated_jobs)
vzt_cost(40 pstool_nesting_jobs pstool_large_glyphs_Helvetica_72 pstool_large_glyphs_Times-Roman_72)
vzt_cost(30 pstool_jobs)

# Test programs: their shards, and cases that run in a process of their own.
vzt_shards_cost(150 server_tests)
vzt_shards_cost(100 host_system_tests)
vzt_shards_cost(95 output_tests)
vzt_shards_cost(45 interp_scalers_tests)
vzt_shards_cost(45 interp_graphics_pages_tests)
vzt_shards_cost(40 host_interp_tests)
vzt_shards_cost(40 interp_top_tests)
vzt_shards_cost(35 interp_image_pages_tests)
vzt_shards_cost(30 output_codec_tests)
vzt_shards_cost(25 net_appletalk_tests)
vzt_cost(110 interp_fonts_tests.PopplerCMapTest.EveryCMapWithCidRangesDecodesItsCodesToTheirCIDs
  host_interp_tests.together)
vzt_cost(80 interp_scalers_tests.TrueTypeScanFill.DejaVuSansAgreesWithFreeTypesMonochromeRasteriser)
vzt_cost(145 interp_graphics_pages_tests.ColouredFormPages.OnTheCopiersPage)
vzt_cost(75 interp_graphics_pages_tests.NestedPatternPages.OnTheCopiersPage)
vzt_cost(130 interp_fonts_pages_tests.HeldFontsPages.TheJobEndsInAnErrorAndTheNextPrintsAsAloneOnTheCopiersPage)
vzt_cost(90 interp_fonts_pages_tests.HeldFontsPages.TheJobEndsInAnErrorAndTheNextPrintsAsAloneOnASmallRaster)
vzt_cost(35 interp_top_tests.together)
vzt_cost(30 host_system_tests.Segment.BothControllersTakeAppleTalkAddressesOfTheirOwn)
vzt_cost(150 host_system_tests.Segment.QueriesOverPapAreAnsweredHoweverTheirBlocksAreCut)
vzt_cost(100 host_system_tests.Segment.ResourcesStoredOverPapReachALaterJobThatNamesThem)
