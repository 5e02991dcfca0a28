// Calls that not every C library the store is built against provides.
#pragma once

#include <cstdio>

// renameat2(2)'s flags, from <linux/fs.h>, for C libraries that do not define them
#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif
#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace vd {

// renameat2(2): the C library's (glibc from 2.28), else the system call
// itself (musl, older C libraries), else -1 with ENOSYS. Results as renameat2.
int rename_at(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags);

} // namespace vd
