// The internals that the vendordata command takes from the shared library
// (the one-commit batch, the store lock, the copy format): exported in the
// library's private version node VENDORDATA_PRIVATE, declared to no client,
// so that the packaged tool links libvendordata.so.1 instead of a copy of its
// objects. The tool and the library come from one build (the package pins
// the version).
#pragma once

#define VD_TOOL_SHARED __attribute__((visibility("default")))
