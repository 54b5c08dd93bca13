// Status lives in the public headers: applications see the same type.
#ifndef VALLOW_BASE_STATUS_H_
#define VALLOW_BASE_STATUS_H_

#include "vallow/status.h"

#endif  // VALLOW_BASE_STATUS_H_
