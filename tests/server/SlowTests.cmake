# Read by CTest after the server's discovered tests (see CMakeLists.txt); a
# name that is not among them is passed over.
set_tests_properties("PackageTest.TheDebianPackageHoldsTheTreeInstallsAndChecksItsConfiguration"
                     PROPERTIES TIMEOUT 1800)
