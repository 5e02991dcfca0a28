// The in-process way to a device model: a program linked with this unit
// sends the store's system calls on a routed path to a model device instead
// of the kernel, with no daemon in between. open/open64/openat of the path
// yields a descriptor (a real one, on an anonymous memory file, so that its
// number is unique) whose read, write, lseek, ioctl, fsync, fdatasync and
// close the model answers, with a file position per descriptor as the
// kernel keeps; every other descriptor goes on to the C library.
//
//   flashmodel::Flash flash;
//   flashmodel::Device &mtd0 = *flash.add("mtd0", {flashmodel::Kind::nand, 1 << 20, 128 << 10, 2048});
//   flashmodel::route("/dev/mtd0", flash, mtd0);
//   ... the store's calls on /dev/mtd0 now reach mtd0 ...
//   flashmodel::unroute_all();
//
// One thread at a time: the routes and open descriptors are plain process
// state (a forked child gets its own copy, with its own copy of the flash).
#pragma once

#include "device_model.h"

#include <functional>
#include <string>

namespace flashmodel {

// Opens of `path` (as the caller spells it) reach `device` from now on.
void route(const std::string &path, Flash &flash, Device &device);
// Forgets every route; descriptors still open on a routed device then fail with EBADF.
void unroute_all();
// Called when a routed request stops (the power went off inside it, or its
// caller was to die before it): a history test may end the process there.
// Unset, the request fails with EIO (a cut) or EINTR (a crash) and the caller goes on.
void on_stop(std::function<void(Stop)> handler);

} // namespace flashmodel
