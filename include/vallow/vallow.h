// Everything an application of the vallow engine includes.
#ifndef VALLOW_VALLOW_H_
#define VALLOW_VALLOW_H_

#include "vallow/database.h"
#include "vallow/result.h"
#include "vallow/status.h"

#endif  // VALLOW_VALLOW_H_
