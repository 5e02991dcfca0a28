#include "vendordata_private.h"
