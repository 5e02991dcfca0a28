#include "compat.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

int vd::rename_at(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags)
{
#if VD_HAVE_RENAMEAT2
    return renameat2(from_dir, from, to_dir, to, flags);
#elif defined(SYS_renameat2)
    return static_cast<int>(syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
#else
    errno = ENOSYS;
    return -1;
#endif
}
