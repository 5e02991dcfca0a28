// Store lock: a write lock over the whole lock file keeps other processes out,
// gVDMutex keeps the other threads of this process out.
#include "log.h"
#include "owned.h"
#include "vendordata_private.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

static_assert(sizeof(flock::l_start) == 8 && sizeof(flock::l_len) == 8, "record locks need 64-bit offsets");

extern "C" int vendor_data_lock(int fd, short locktype)
{
    struct flock request{};
    request.l_type = locktype;
    request.l_whence = SEEK_SET;
    request.l_start = 0;
    request.l_len = 0; // to the end of the file, however long it grows
    request.l_pid = getpid();

    // only taking the write lock waits; a removal or a read lock answers at once
    const int command = locktype == F_WRLCK ? F_SETLKW : F_SETLK;
    // a signal that ends the wait is no answer: a caller that took it as one
    // would treat a healthy copy as unreadable
    int result;
    do
        result = fcntl(fd, command, &request);
    while (result < 0 && errno == EINTR);
    if (result < 0) {
        VD_LOGE("%s [%s %d] Error: (%d) fcntl: %s", request.l_pid, strerror(errno));
        return -1;
    }
    return 0;
}

// A record lock belongs to the whole process: a second thread would be granted
// it at once, and any thread's removal or close drops it for all of them. So
// the mutex is taken before the record lock and given back after it.
extern "C" int vendor_data_get_lock(int *lock_fd)
{
    pthread_mutex_lock(&gVDMutex);

    // O_NOFOLLOW: a fixed name in a world-writable directory must not follow a planted link
    vd::unique_fd fd(open(vd::kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) {
        VD_LOGE("%s [%s %d] Error: %s", strerror(errno));
        *lock_fd = -1;
        pthread_mutex_unlock(&gVDMutex);
        return -1;
    }
    if (vendor_data_lock(fd.get(), F_WRLCK) != 0) {
        VD_LOGE("%s [%s %d] Error: lock write failed!");
        fd.reset();
        *lock_fd = -1;
        pthread_mutex_unlock(&gVDMutex);
        return -1;
    }
    *lock_fd = fd.release();
    return 0;
}

extern "C" int vendor_data_release_lock(int *lock_fd)
{
    vd::unique_fd fd(std::exchange(*lock_fd, -1));
    // a failed removal is logged there; the close below drops the record lock anyway
    vendor_data_lock(fd.get(), F_UNLCK);
    fd.reset();
    pthread_mutex_unlock(&gVDMutex);
    return 0;
}
