# Lays out a stand-in for an older build's bundle, for the upgrade test: the bundle with a different
# kestrela.exe (trailing bytes, still the same program) and one file the newer build no longer has.
#   cmake -DBUNDLE_DIR=... -DOUTPUT_DIR=... -P make_older_bundle.cmake
file(REMOVE_RECURSE "${OUTPUT_DIR}")
file(COPY "${BUNDLE_DIR}/" DESTINATION "${OUTPUT_DIR}")
file(APPEND "${OUTPUT_DIR}/kestrela.exe" "older build")
file(WRITE "${OUTPUT_DIR}/data/older_only.txt" "a file only the older build installs\n")
