// The test-support library: link through vd_world_test() in CMake, include this.
#pragma once

#include "control.h"
#include "log.h"
#include "process.h"
#include "world.h"
