// being written: see include/vdtest/
